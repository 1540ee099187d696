// The start flow of shortcut actions: the walk through the workflow to its delivery step,
// the dispatch by target kind, the workflow error on the floater, the session
// activation's stand-in and the module registration.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/start_flow.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app_lib/delivery/turn.h"
#include "app_lib/keyflows/executor.h"
#include "app_lib/run.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut/activation_target.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut/continuation_start.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/polish_flow.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/shortcut/voice_flow.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/voice_session/pre_roll.h"
#include "base/log.h"
#include "base/runtime/cancel.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/runtime/select.h"
#include "base/runtime/timeout.h"

namespace app_lib::shortcut::start_flow {
namespace {

constexpr base::log::Target kStartFlowLog{"app_lib::shortcut::start_flow"};

using delivery::DeliveryOperationReceipt;
using voice_flow::activation_mode_text;
using voice_flow::gate_is_current;

// How often a running preparation step looks whether its press still owns the gate.
constexpr std::chrono::milliseconds kGatePollInterval{25};

inline constexpr std::string_view kNoDeliveryStep = "Shortcut workflow did not contain a delivery step";

std::shared_ptr<KeyflowExecutor> keyflows_of(const AppHandle& app) {
  auto neighbours = app.try_state<StartFlowNeighbours>();
  if (neighbours && neighbours->keyflows) return neighbours->keyflows;
  return keyflows::make_keyflow_executor();
}

std::shared_ptr<AgentSessionActivation> activation_of(const AppHandle& app) {
  auto neighbours = app.try_state<StartFlowNeighbours>();
  if (neighbours && neighbours->sessions) return neighbours->sessions;
  return app_lib::session_location::agent_session_activation();
}

bool is_preparation_step(const ShortcutWorkflowStep& step) { return !delivery_target(step).has_value(); }

// The targets a voice process runs for (a dictation, a polish, an ask), which Enter stops
// and Escape cancels.
bool runs_a_voice_process(const ShortcutActionTarget& target) {
  return std::holds_alternative<VoiceInputTarget>(target) || std::holds_alternative<SystemVoiceActionTarget>(target) ||
         std::holds_alternative<AskAnythingTarget>(target);
}

// Preparation steps that post keys: while Enter and Escape are taken by this program,
// an Enter or Escape they post would come back here instead of reaching the application.
bool posts_keys(const ShortcutWorkflowStep& step) {
  return std::holds_alternative<SendSystemHotkeyStep>(step) || std::holds_alternative<RunKeyflowStep>(step);
}

boost::asio::awaitable<void> register_process_layer_task(AppHandle app, ShortcutGateToken token) {
  auto registry = app.try_state<ShortcutRegistry>();
  auto runtime = installed_shortcut_runtime();
  if (!registry || !runtime) co_return;
  // Asked under the registry's reconcile lock: a gate that finishes meanwhile releases
  // what this registers, or finds it closing and this registers nothing.
  auto registered = registry->register_voice_process_layer_if([&] { return runtime->gate_is_open(token); });
  if (!registered) {
    kStartFlowLog.warn("[Shortcut] Failed to register voice-process keyboard layer: {}", registered.error());
  }
}

// The voice-process layer for the process of `receipt`, registered by a task of its own;
// without a shortcut registry there is nothing to register.
void request_voice_process_layer(const AppHandle& app, const DeliveryOperationReceipt& receipt) {
  if (!receipt.gate_token || !app.try_state<ShortcutRegistry>()) return;
  (void)app.runtime().spawn(register_process_layer_task(app, *receipt.gate_token));
}

// Fires `lost` as soon as the press no longer owns its gate; ends when `done` fires.
boost::asio::awaitable<void> watch_gate(std::string action_id, DeliveryOperationReceipt receipt,
                                        base::rt::Clock& clock, base::rt::CancellationToken lost,
                                        base::rt::CancellationToken done) {
  while (!done.is_cancelled()) {
    if (!gate_is_current(action_id, receipt)) {
      lost.cancel();
      co_return;
    }
    auto next_look = base::rt::after(clock, kGatePollInterval);
    (void)co_await base::rt::select(done, next_look);
  }
}

// Ends the gate watch of one step when the step is over, however it ends.
struct StopWatchOnExit {
  base::rt::CancellationToken done;
  ~StopWatchOnExit() { done.cancel(); }
};

// One preparation step raced against the loss of the press's gate: none when the gate
// moved on before the step ended (the step is dropped).
boost::asio::awaitable<std::optional<base::Status>> run_preparation_step(const AppHandle& app,
                                                                         const ShortcutAction& action,
                                                                         const DeliveryOperationReceipt& receipt,
                                                                         ShortcutWorkflowStep step) {
  base::rt::CancellationToken lost;
  base::rt::CancellationToken done;
  StopWatchOnExit stop_watch{done};
  auto& runtime = app.runtime();
  (void)runtime.spawn(watch_gate(action.id, receipt, runtime.clock(), lost, done));

  if (const auto* keyflow = std::get_if<RunKeyflowStep>(&step)) {
    auto executor = keyflows_of(app);
    std::string keyflow_id = keyflow->keyflow_id;
    const auto context =
        KeyflowExecutionContext::voice_preflight(action.activation_mode == VoiceShortcutActivationMode::LongPress);
    auto run = executor->run_keyflow_by_id_with_context(app, std::move(keyflow_id), context);
    auto raced = co_await base::rt::with_cancellation(lost, std::move(run));
    if (!raced) co_return std::nullopt;
    co_return std::move(*raced);
  }
  const std::optional<VoiceShortcutActivationMode> mode = action.activation_mode;
  auto stepping = execute_preparation_step_until_cancelled(app, std::move(step), mode, lost);
  auto raced = co_await std::move(stepping);
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

void workflow_failed(const AppHandle& app, const std::string& action_id, std::string error,
                     const DeliveryOperationReceipt& receipt) {
  kStartFlowLog.error("[Drevan] Shortcut workflow failed: action_id={} error={}", action_id, error);
  show_workflow_error(app, action_id, std::move(error), receipt);
}

// ---- dispatch by target kind ----

struct Start {
  AppHandle app;
  ShortcutAction action;  // normalised
  ShortcutStartTrigger trigger;
  DeliveryOperationReceipt receipt;
  bool allow_frontmost = false;

  [[nodiscard]] std::string_view mode_text() const { return activation_mode_text(action.activation_mode); }
  [[nodiscard]] bool current() const { return gate_is_current(action.id, receipt); }
  void finish() const { delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled(); }
};

boost::asio::awaitable<void> standalone_activation(const Start& s, ActivateTarget target) {
  std::optional<std::string> failure;
  const auto canonical_target =
      target.activation_target ? std::optional(canonical(*target.activation_target)) : std::nullopt;
  const auto* agent = canonical_target ? std::get_if<AgentConversationTarget>(&*canonical_target) : nullptr;
  if (agent != nullptr && !agent->session_id) {
    failure = "Standalone activation requires an exact Agent session: provider=" + agent->provider;
  } else if (agent != nullptr) {
    auto activation = activation_of(s.app);
    std::string provider = agent->provider;
    std::string session_id = *agent->session_id;
    auto activating = activation->activate(s.app, provider, session_id);
    auto activated = co_await std::move(activating);
    if (!s.current()) co_return;
    if (!activated) {
      failure = activated.error();
    } else if (activated->status == SessionActivationStatus::Unavailable) {
      failure = "Agent session is unavailable: provider=" + provider + " session_id=" + session_id;
    } else if (activated->status == SessionActivationStatus::SetupRequired) {
      failure = "Agent session activation requires setup: provider=" + provider + " session_id=" + session_id;
    }
  }
  if (failure) {
    kStartFlowLog.error("[Drevan] Standalone activation failed: action_id={} error={}", s.action.id, *failure);
    show_workflow_error(s.app, s.action.id, std::move(*failure), s.receipt);
    co_return;
  }
  kStartFlowLog.info("[Drevan] Standalone activation completed: action_id={}", s.action.id);
  s.finish();
}

boost::asio::awaitable<void> keyflow_target(const Start& s, KeyflowTarget target) {
  kStartFlowLog.info("[Drevan] Shortcut action dispatching to keyflow target: action_id={} keyflow_id={} activation_mode={}",
            s.action.id, target.keyflow_id, s.mode_text());
  auto executor = keyflows_of(s.app);
  std::string keyflow_id = target.keyflow_id;
  auto running = executor->run_keyflow_by_id_with_context(s.app, std::move(keyflow_id), KeyflowExecutionContext::plain());
  auto ran = co_await std::move(running);
  if (!s.current()) co_return;
  if (!ran) {
    kStartFlowLog.error("[Drevan] Shortcut Keyflow target failed: action_id={} keyflow_id={} error={}", s.action.id,
               target.keyflow_id, ran.error());
    show_workflow_error(s.app, s.action.id, ran.error(), s.receipt);
    co_return;
  }
  kStartFlowLog.info("[Drevan] Shortcut keyflow target completed: action_id={} keyflow_id={}", s.action.id, target.keyflow_id);
  s.finish();
}

boost::asio::awaitable<void> ordinary_key(const Start& s, SendKeyTarget target) {
  kStartFlowLog.info("[Shortcut] Dispatching ordinary key: action_id={} shortcut={}", s.action.id, target.shortcut);
  auto hotkeys = s.app.state<PreparationServices>().hotkeys;
  SystemHotkeyRequest request{target.shortcut, SystemHotkeyBehavior::SinglePress, true, 3000, 40};
  auto sending = hotkeys->send_system_hotkey(s.app, std::move(request));
  auto sent = co_await std::move(sending);
  if (!s.current()) co_return;
  if (!sent) {
    kStartFlowLog.error("[Shortcut] Ordinary key delivery failed: action_id={} error={}", s.action.id, sent.error());
    show_workflow_error(s.app, s.action.id, sent.error(), s.receipt);
    co_return;
  }
  s.finish();
}

boost::asio::awaitable<void> ask_anything(const Start& s) {
  kStartFlowLog.info("[Drevan] Shortcut action dispatching to Smart Assistant: action_id={} activation_mode={}", s.action.id,
            s.mode_text());
  auto& flows = ask_flows::ask_anything_flows(s.app);
  auto starting = flows.start_ask_anything_async(s.app, s.action.id, s.receipt, s.action.activation_mode, s.trigger);
  auto started = co_await std::move(starting);
  if (started || !s.current()) co_return;
  // Nothing was started: the press's gate is still ours to show the refusal with.
  kStartFlowLog.error("[Drevan] Shortcut Smart Assistant start failed: action_id={} error={}", s.action.id, started.error());
  show_workflow_error(s.app, s.action.id, started.error(), s.receipt);
}

boost::asio::awaitable<void> screenshot(const Start& s) {
  kStartFlowLog.info("[MurmexCapture] Shortcut action dispatching to screenshot: action_id={}", s.action.id);
  auto& flows = ask_flows::ask_anything_flows(s.app);
  auto beginning = flows.begin_screenshot(s.app, s.action.id, s.receipt);
  auto begun = co_await std::move(beginning);
  if (begun || !s.current()) co_return;
  kStartFlowLog.error("[MurmexCapture] Shortcut screenshot failed: action_id={} error={}", s.action.id, begun.error());
  show_workflow_error(s.app, s.action.id, begun.error(), s.receipt);
}

// The voice kinds, each with its own lines for a cancelled or failed resolution.
enum class VoiceKind : std::uint8_t { Voice, Polish, SystemVoice };

void log_resolution_cancelled(VoiceKind kind, const std::string& action_id) {
  switch (kind) {
    case VoiceKind::Voice:
      kStartFlowLog.info("[Drevan] Shortcut activation target cancelled by user: action_id={}", action_id);
      return;
    case VoiceKind::Polish:
      kStartFlowLog.info("[Drevan] Shortcut polish activation target cancelled by user: action_id={}", action_id);
      return;
    case VoiceKind::SystemVoice:
      kStartFlowLog.info("[Drevan] Shortcut system voice activation target cancelled by user: action_id={}", action_id);
      return;
  }
}

void log_resolution_failed(VoiceKind kind, const std::string& action_id, const std::string& error) {
  switch (kind) {
    case VoiceKind::Voice:
      kStartFlowLog.error("[Drevan] Shortcut activation target failed: action_id={} error={}", action_id, error);
      return;
    case VoiceKind::Polish:
      kStartFlowLog.error("[Drevan] Shortcut polish activation target failed: action_id={} error={}", action_id, error);
      return;
    case VoiceKind::SystemVoice:
      kStartFlowLog.error("[Drevan] Shortcut system voice activation target failed: action_id={} error={}", action_id, error);
      return;
  }
}

// Resolves the activation target; the resolved lease, or none when the start ends here
// (gate lost: silently; cancelled: released; failed: shown).
boost::asio::awaitable<std::optional<ActivationTargetResolved>> resolve(
    const Start& s, std::optional<ShortcutActivationTarget> activation_target, VoiceKind kind) {
  std::string action_id = s.action.id;
  auto resolving = resolve_activation_target(s.app, std::move(activation_target), std::move(action_id), s.receipt,
                                             s.action.activation_mode, s.trigger);
  auto resolution = co_await std::move(resolving);
  if (!s.current()) co_return std::nullopt;
  if (auto* resolved = std::get_if<ActivationTargetResolved>(&resolution)) co_return std::move(*resolved);
  if (std::holds_alternative<ActivationTargetCancelled>(resolution)) {
    log_resolution_cancelled(kind, s.action.id);
    s.finish();
    co_return std::nullopt;
  }
  std::string error = std::get<ActivationTargetFailure>(resolution).display();
  log_resolution_failed(kind, s.action.id, error);
  show_workflow_error(s.app, s.action.id, std::move(error), s.receipt);
  co_return std::nullopt;
}

// Records the turn's voice target and activation mode while the press holds the gate.
bool record_active_voice_target(const Start& s, const targets::VoiceShortcutTarget& voice_target) {
  if (current_shortcut_gate_token() != s.receipt.gate_token) return false;
  auto& registry = s.app.state<targets::VoiceShortcutTargets>();
  const auto mode = s.action.activation_mode;
  return s.receipt
      .with_current_shortcut_gate([&registry, &voice_target, mode] {
        registry.store_active(voice_target);
        registry.store_active_mode(mode);
        return true;
      })
      .has_value();
}

boost::asio::awaitable<void> plain_voice_input(const Start& s, VoiceInputTarget target) {
  std::optional<ShortcutActivationTarget> activation_target = target.activation_target;
  auto resolving = resolve(s, std::move(activation_target), VoiceKind::Voice);
  const auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  // The lease of the resolution is not used here: the voice start captures its target
  // once the engine is ready.
  const targets::VoiceShortcutTarget voice_target = targets::floater_voice_shortcut_target();
  if (!record_active_voice_target(s, voice_target)) co_return;
  kStartFlowLog.info(
      "[Drevan] Shortcut action dispatching to voice target: action_id={} target_id={} window={} source_window={} "
      "activation_mode={}",
      s.action.id, voice_target.id, voice_target.window, voice_target.source_window, s.mode_text());
  auto calls = voice_flow::dictation_callbacks(s.app, voice_target);
  auto starting = voice_flow::start_voice_input_async(s.app, s.action.id, voice_target, std::move(calls), s.receipt,
                                                      s.action.activation_mode, s.trigger, s.allow_frontmost);
  co_await std::move(starting);
}

boost::asio::awaitable<void> polish_start(const Start& s, std::string template_id,
                                          std::optional<std::string> target_language,
                                          std::optional<delivery::DeliveryTargetLease> lease) {
  auto starting = polish_flow::start_polish_input_async(s.app, s.action.id, std::move(template_id),
                                                        std::move(target_language), std::move(lease), s.receipt,
                                                        s.action.activation_mode, s.trigger, s.allow_frontmost);
  co_await std::move(starting);
}

boost::asio::awaitable<void> polish_template(const Start& s, VoiceInputTarget target) {
  const std::string template_id = *target.template_id;
  kStartFlowLog.info("[Drevan] Shortcut action dispatching to polish template: action_id={} template_id={} activation_mode={}",
            s.action.id, template_id, s.mode_text());
  std::optional<ShortcutActivationTarget> activation_target = target.activation_target;
  auto resolving = resolve(s, std::move(activation_target), VoiceKind::Polish);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  auto starting = polish_start(s, template_id, target.target_language, std::move(resolved->lease));
  co_await std::move(starting);
}

boost::asio::awaitable<void> system_voice_action(const Start& s, SystemVoiceActionTarget target) {
  const std::string template_id(scenario_template_id(target.scenario).value_or(""));
  std::optional<ShortcutActivationTarget> activation_target = target.activation_target;
  auto resolving = resolve(s, std::move(activation_target), VoiceKind::SystemVoice);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return;
  kStartFlowLog.info(
      "[Drevan] Shortcut action dispatching to system voice action: action_id={} scenario={} template_id={} "
      "activation_mode={}",
      s.action.id, debug_name(target.scenario), template_id, s.mode_text());
  auto starting = polish_start(s, template_id, target.target_language, std::move(resolved->lease));
  co_await std::move(starting);
}

boost::asio::awaitable<void> dispatch(const Start& s, ShortcutActionTarget target) {
  if (auto* activate = std::get_if<ActivateTarget>(&target)) {
    auto task = standalone_activation(s, std::move(*activate));
    co_await std::move(task);
  } else if (auto* voice = std::get_if<VoiceInputTarget>(&target)) {
    if (voice->template_id) {
      auto task = polish_template(s, std::move(*voice));
      co_await std::move(task);
    } else {
      auto task = plain_voice_input(s, std::move(*voice));
      co_await std::move(task);
    }
  } else if (auto* keyflow = std::get_if<KeyflowTarget>(&target)) {
    auto task = keyflow_target(s, std::move(*keyflow));
    co_await std::move(task);
  } else if (auto* key = std::get_if<SendKeyTarget>(&target)) {
    auto task = ordinary_key(s, std::move(*key));
    co_await std::move(task);
  } else if (auto* system = std::get_if<SystemVoiceActionTarget>(&target)) {
    if (system->scenario == SystemVoiceActionScenario::TextAssistant) {
      auto task = ask_anything(s);
      co_await std::move(task);
    } else {
      auto task = system_voice_action(s, std::move(*system));
      co_await std::move(task);
    }
  } else if (std::holds_alternative<AskAnythingTarget>(target)) {
    auto task = ask_anything(s);
    co_await std::move(task);
  } else {
    auto task = screenshot(s);
    co_await std::move(task);
  }
}

}  // namespace


bool action_allows_frontmost_focused_delivery(const ShortcutAction& action) {
  for (const auto& step : action.normalized().steps) {
    if (!is_preparation_step(step)) return false;
    if (std::holds_alternative<WakeAppStep>(step) || std::holds_alternative<VerifyFrontmostStep>(step) ||
        std::holds_alternative<SendSystemHotkeyStep>(step) || std::holds_alternative<RunKeyflowStep>(step)) {
      return true;
    }
  }
  return false;
}

void show_workflow_error(const AppHandle& app, std::string_view action_id, std::string error,
                         const DeliveryOperationReceipt& receipt) {
  auto projection = floater_terminal::floater_error_projection(std::move(error));
  if (floater_terminal::commit(app, action_id, receipt, floater_terminal::FloaterTerminalKind::Error, projection)) {
    return;
  }
  kStartFlowLog.info("[Drevan] Shortcut workflow error was not committed");
  delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled();
}

// Tells the microphone held from the press's key-down that its start is over, however it
// ended: a capture the start did not take is not kept for it.
struct StartEndedNotice {
  AppHandle app;
  std::string action_id;
  StartEndedNotice(AppHandle a, std::string id) : app(std::move(a)), action_id(std::move(id)) {}
  StartEndedNotice(const StartEndedNotice&) = delete;
  StartEndedNotice& operator=(const StartEndedNotice&) = delete;
  ~StartEndedNotice() {
    if (auto pre_roll = voice_input::pipeline_host::system_microphone_pre_roll(app)) pre_roll->start_ended(action_id);
  }
};

boost::asio::awaitable<void> start_shortcut_action_async(AppHandle app, ShortcutAction action,
                                                         ShortcutStartTrigger start_trigger,
                                                         DeliveryOperationReceipt receipt) {
  const StartEndedNotice notice{app, action.id};
  if (!gate_is_current(action.id, receipt)) co_return;

  {
    AppHandle app_copy = app;
    ShortcutAction action_copy = action;
    auto attempt = continuation_start::try_start(std::move(app_copy), std::move(action_copy), start_trigger, receipt);
    const auto outcome = co_await std::move(attempt);
    if (outcome != continuation_start::ContinuationAttempt::NotApplicable) co_return;
  }
  if (current_shortcut_gate_token() != receipt.gate_token) co_return;

  Start s{app, action.normalized(), start_trigger, receipt, false};
  const std::vector<ShortcutWorkflowStep> steps = s.action.steps;
  // Enter and Escape reach the process from its start, so a cancel during preparation
  // works; where a preparation step posts keys, only once the preparation is done.
  const auto kind = s.action.delivery_target();
  const bool voice_process = kind && runs_a_voice_process(*kind);
  const bool layer_after_preparation = std::any_of(steps.begin(), steps.end(), posts_keys);
  if (voice_process && !layer_after_preparation) request_voice_process_layer(app, receipt);
  for (const auto& step : steps) {
    if (!s.current()) co_return;
    if (auto target = delivery_target(step)) {
      if (!receipt.gate_token || !mark_shortcut_target_preparing_if_token(s.action.id, *receipt.gate_token)) {
        co_return;
      }
      if (voice_process && layer_after_preparation) request_voice_process_layer(app, receipt);
      s.allow_frontmost = action_allows_frontmost_focused_delivery(s.action);
      auto task = dispatch(s, std::move(*target));
      co_await std::move(task);
      co_return;
    }
    auto running = run_preparation_step(app, s.action, receipt, step);
    auto outcome = co_await std::move(running);
    // The step was dropped because the gate moved on, or it ended after that: a newer
    // press owns everything now.
    if (!outcome || !s.current()) co_return;
    if (!*outcome) {
      workflow_failed(app, s.action.id, std::move(outcome->error()), receipt);
      co_return;
    }
  }
  if (!s.current()) co_return;
  workflow_failed(app, s.action.id, std::string(kNoDeliveryStep), receipt);
}

}  // namespace app_lib::shortcut::start_flow

namespace app_lib::shortcut {

void register_shortcut_start_module(AppOptions& options, start_flow::StartFlowNeighbours neighbours) {
  options.modules.emplace_back([neighbours = std::move(neighbours)](const AppHandle& app) {
    auto managed = std::make_shared<start_flow::StartFlowNeighbours>(neighbours);
    if (!managed->keyflows) managed->keyflows = keyflows::make_keyflow_executor();
    if (!managed->sessions) managed->sessions = app_lib::session_location::agent_session_activation();
    (void)app.manage<start_flow::StartFlowNeighbours>(std::move(managed));
  });
}

}  // namespace app_lib::shortcut
