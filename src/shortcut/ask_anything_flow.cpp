// The ask-anything turn: start (checks, context capture under the context lock, the bound
// floater surface, the voice session), stop (the frozen context, the answer task spawned,
// registered, then signalled), cancel by state (an answer being computed is aborted, one
// being committed only loses its floater), the answer task, the floater terminals and
// events, the completion of an answered turn, and the product's AskAnythingFlows.
//
// Every release is tested against its current owner when it is made: the gate token, the
// lease revision, the surface revision and the processing record's revision.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <chrono>
#include <memory>
#include <utility>

#include "app_lib/delivery/services.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/llm/config.h"
#include "app_lib/local_agent/engine.h"
#include "app_lib/local_agent/personalization.h"
#include "app_lib/screenshot_quick_ask/session.h"
#include "app_lib/shortcut/ask_anything.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/voice_flow.h"
#include "app_lib/voice_session/dictation_stop.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::shortcut::ask_anything {
namespace {

constexpr base::log::Target kAskAnythingFlowLog{"app_lib::shortcut::ask_anything"};
namespace sa = local_agent::smart_assistant;

const std::string kFloater{kFloaterWindow};

bool token_current(const DeliveryOperationReceipt& receipt) {
  return current_shortcut_gate_token() == receipt.gate_token;
}
void finish(const DeliveryOperationReceipt& receipt) { delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled(); }

bool owns(std::string_view action_id, const DeliveryOperationReceipt& receipt) {
  return shortcut_action_is_active(action_id) && token_current(receipt);
}

// Holds and released by its own gesture: the only start that looks at the key.
bool hold_mode(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger) {
  return mode == VoiceShortcutActivationMode::LongPress && trigger == ShortcutStartTrigger::ConfiguredGesture;
}

floater_terminal::TerminalProjection ask_error_projection(std::string message) {
  return [message = std::move(message)](const AppHandle& app, VoiceSurfaceRevision surface) -> base::Status {
    show_ask_error(app, surface, message);
    return {};
  };
}

void commit_ask_terminal_error(const AppHandle& app, std::string_view action_id, std::string message,
                               const DeliveryOperationReceipt& receipt, FloaterTerminalKind kind) {
  if (!floater_terminal::commit(app, action_id, receipt, kind, ask_error_projection(std::move(message)))) {
    finish(receipt);
  }
}

bool stage_ask_terminal_or_finish(const AppHandle& app, VoiceSurfaceRevision surface,
                                  const DeliveryOperationReceipt& receipt, FloaterTerminalKind kind) {
  if (floater_terminal::stage_with_kind(app, surface, receipt, kind)) return true;
  kAskAnythingFlowLog.warn("[SmartAssistant] Could not retain terminal Voice session generation={}; finishing ownership",
            surface.as_wire());
  finish(receipt);
  return false;
}

void stage_and_show_ask_terminal_error(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view message,
                                       const DeliveryOperationReceipt& receipt) {
  if (stage_ask_terminal_or_finish(app, surface, receipt, FloaterTerminalKind::Error)) {
    show_ask_error(app, surface, message);
  }
}

void finish_invalid_ask_input(const AppHandle& app, VoiceSurfaceRevision surface) {
  voice_flow::show_floater(app, surface);
  const std::string wire = surface.as_wire();
  emit_ask_surface_event(app, surface, ipc::event::AskAnythingDone{wire, "", "invalid"});
  emit_ask_surface_event(app, surface, ipc::event::VoiceInputDone{wire, "", kFloater, false});
  delivery::apply_idle_backlight_after_voice_flow_exit(app, surface);
}

// Hides the floater of a turn that ended with an error once the message has stood as
// long as an error terminal would, unless another surface took the floater meanwhile.
boost::asio::awaitable<void> hide_error_when_due(AppHandle app, VoiceSurfaceRevision surface,
                                                 base::rt::Clock::TimePoint due) {
  co_await base::rt::sleep_until(app.runtime().clock(), due);
  if (voice_surface::is_current_voice_surface(surface)) voice_flow::hide_floater(app, surface);
}

// A stop that failed leaves the turn's voice session recording and its context in the
// slot, and every later press would be refused as busy: both go, the gate and lease with
// the session, and the error is shown on the floater for its time. No terminal holds the
// gate for it, since the session's end gives the gate back.
boost::asio::awaitable<void> end_turn_left_by_failed_stop(AppHandle app, VoiceSurfaceRevision surface,
                                                          DeliveryOperationReceipt receipt, std::string message) {
  kAskAnythingFlowLog.error("[SmartAssistant] Voice stop failed generation={} error={}", surface.as_wire(), message);
  auto& slot = ask_context_slot();
  bool ours = false;  // a cancel that came meanwhile took the turn and hid its floater
  {
    auto locking = lock_ask_context();
    auto lock = co_await std::move(locking);
    if (slot.context && slot.context->surface_revision == surface) {
      slot.context.reset();
      ours = true;
    }
  }
  auto& services = flows::voice_session_services(app);
  auto ending = voice_input::cancel_session_left_by_failed_stop(app, services, kFloater, surface);
  const auto ended = co_await std::move(ending);
  if (ended && !*ended) {
    kAskAnythingFlowLog.warn("[SmartAssistant] Could not end the voice session a failed stop left: {}", ended->error());
  }
  finish(receipt);
  if (!ours) co_return;
  show_ask_error(app, surface, message);
  const auto delay = floater_terminal::auto_dismiss_after_ms(FloaterTerminalKind::Error).value_or(0);
  (void)app.runtime().spawn(
      hide_error_when_due(app, surface, app.runtime().clock().now() + std::chrono::milliseconds(delay)));
}

// The answer task of one stopped turn; runs only once its registration was accepted.
boost::asio::awaitable<void> answer_task(AskAnythingContext context, DeliveryOperationReceipt receipt, AppHandle app,
                                         std::string question, base::rt::OneshotReceiver<bool> start,
                                         VoiceSurfaceRevision surface) {
  const auto go = co_await start.recv();
  if (!go) co_return;
  AskAnythingProcessingGuard guard(surface);

  std::optional<SmartAssistantAppContext> app_context;
  if (context.source_app) app_context = SmartAssistantAppContext::from(*context.source_app);
  std::optional<std::string> selected = context.selected_text;
  std::string asked = question;
  auto answering = answer_ask_anything(std::move(app_context), app, std::move(asked), std::move(selected), surface, false);
  auto answered = co_await std::move(answering);
  if (!ask_processing_is_current(surface)) co_return;  // cancelled meanwhile: the turn is dropped
  if (!answered) {
    if (stage_ask_terminal_or_finish(app, surface, receipt, FloaterTerminalKind::Error)) {
      show_ask_error(app, surface, answered.error());
      // Escape while the error went up (a cancel taking the turn, or the dismissal of the
      // terminal just staged) may have hidden the floater before this show: it stays hidden.
      const auto terminal = floater_terminal::pending_floater_terminal(app);
      if (!ask_processing_is_current(surface) || !terminal || terminal->surface != surface) {
        voice_flow::hide_floater(app, surface);
      }
    }
    co_return;
  }
  if (!mark_ask_processing_committing(surface)) co_return;
  if (!stage_ask_terminal_or_finish(app, surface, receipt, FloaterTerminalKind::Done)) co_return;
  auto finishing = finish_ask_anything_turn(std::move(context), std::move(*answered), app, std::move(question));
  const auto finished = co_await std::move(finishing);
  if (!finished && ask_processing_is_current(surface)) show_ask_error(app, surface, finished.error());
}

// A blocking step of the completion on the blocking pool; a job that could not run
// answers its join error's text.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const AppHandle& app, F job) {
  auto done = co_await app.runtime().spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// The blocking jobs of the completion, built outside the coroutines (g++ 12 destroys a
// coroutine parameter captured by a lambda made inside the coroutine twice).
using TurnHolder = std::shared_ptr<PendingSmartAssistantTurn>;
auto finalize_job(AppHandle app, TurnHolder holder, SmartAssistantResultPresentation presentation, std::string text) {
  return [app = std::move(app), holder = std::move(holder), presentation = std::move(presentation),
          text = std::move(text)]() -> base::Status {
    auto stored = sa::finalize_smart_assistant_turn(app, std::move(*holder), presentation, text);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  };
}
auto flash_note_job(AppHandle app, TurnHolder holder, std::string question) {
  return [app = std::move(app), holder = std::move(holder), question = std::move(question)] {
    return sa::commit_pending_flash_note(app, *holder, question);
  };
}
// Once a note or a profile change is durable, a failure to store the answer must not read
// as a failed save (the user would save again): its text says what was kept.
base::Status failed_after_commit(std::string_view committed, std::string cause) {
  kAskAnythingFlowLog.warn("[SmartAssistant] Turn failed after its commit ({}): {}", committed, cause);
  return base::fail(std::string(committed) + ", but the answer was not stored: " + cause);
}

auto personalization_job(AppHandle app, local_agent::personalization::StagedPersonalization staged,
                         std::string turn_id) {
  return [app = std::move(app), staged = std::move(staged), turn_id = std::move(turn_id)]() mutable {
    return local_agent::personalization::commit(std::move(staged), app, turn_id);
  };
}

}  // namespace

// ---- the floater helpers ----

void show_ask_error(const AppHandle& app, VoiceSurfaceRevision revision, std::string_view message) {
  kAskAnythingFlowLog.error("[SmartAssistant] Voice surface request failed generation={} error={}", revision.as_wire(), message);
  voice_flow::show_floater(app, revision);
  const std::string wire = revision.as_wire();
  emit_ask_surface_event(app, revision, ipc::event::VoiceInputError{wire, std::string(message), kFloater});
  emit_ask_surface_event(app, revision, ipc::event::AskAnythingError{wire, std::string(message)});
}

void emit_ask_surface_event(const AppHandle& app, VoiceSurfaceRevision revision, const ipc::DrevanEvent& event) {
  (void)voice_surface::with_current_voice_surface(revision, [&] {
    if (auto sent = ipc::emit_event(app, event); !sent) {
      kAskAnythingFlowLog.warn("[SmartAssistant] Failed to emit Voice surface event: {}", sent.error());
    }
    return true;
  });
  if (std::holds_alternative<ipc::event::VoiceInputDone>(event)) {
    delivery::apply_idle_backlight_after_voice_flow_exit(app, revision);
  }
}

void emit_ask_terminal_event(const AppHandle& app, VoiceSurfaceRevision revision, const DeliveryOperationReceipt& receipt,
                             const ipc::DrevanEvent& event) {
  if (receipt.surface_generation != revision || !token_current(receipt)) {
    kAskAnythingFlowLog.info("[SmartAssistant] Discarded terminal event after Voice surface dismissal generation={}",
              revision.as_wire());
    return;
  }
  (void)voice_surface::with_current_voice_surface(revision, [&] {
    if (auto sent = ipc::emit_event(app, event); !sent) {
      kAskAnythingFlowLog.warn("[SmartAssistant] Failed to emit terminal Voice surface event: {}", sent.error());
    }
    return true;
  });
  if (std::holds_alternative<ipc::event::VoiceInputDone>(event)) {
    delivery::apply_idle_backlight_after_voice_flow_exit(app, revision);
  }
}

// ---- the assistant ----

base::Status validate_ask_llm_ready(const AppHandle& app) {
  auto state = app.try_state<llm::LlmConfigState>();
  if (!state) return base::fail(std::string(kLlmStateMissing));
  auto built = llm::murmex_cloud_kivo_llm_config(app, state->get());
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
    std::optional<SmartAssistantAppContext> app_context, AppHandle app, std::string question,
    std::optional<std::string> selected_text, VoiceSurfaceRevision revision, bool result_revision) {
  auto state = app.try_state<llm::LlmConfigState>();
  if (!state) co_return base::fail(std::string(kLlmStateMissing));
  const llm::LlmConfig copied = state->get();
  sa::SmartAssistantTurnInput input;
  input.surface = revision;
  input.config.active_provider_id = copied.active_provider_id;
  input.config.providers = copied.providers;
  input.prompt = std::move(question);
  input.selected_text = std::move(selected_text);
  input.app_context = std::move(app_context);
  input.result_revision = result_revision;
  auto turn = sa::start_smart_assistant_turn_inner(app, std::move(input));
  co_return co_await std::move(turn);
}

// ---- the start ----

boost::asio::awaitable<void> start_ask_anything_async(AppHandle app, std::string action_id,
                                                      DeliveryOperationReceipt receipt,
                                                      VoiceShortcutActivationMode activation_mode,
                                                      ShortcutStartTrigger trigger) {
  const bool holding = hold_mode(activation_mode, trigger);
  // 1-2: ownership and the key.
  if (!owns(action_id, receipt)) co_return;
  if (holding && !shortcut_gesture_is_held()) {
    finish(receipt);
    co_return;
  }
  // 3: one voice session at a time.
  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!token_current(receipt)) co_return;
  if (active) {
    finish(receipt);
    co_return;
  }
  if (!owns(action_id, receipt)) co_return;
  // 4-5: the engine and the language model.
  auto readying = services.ensure_voice_engine_ready(app);
  const auto ready = co_await std::move(readying);
  if (!ready) {
    commit_ask_terminal_error(app, action_id, ready.error(), receipt, FloaterTerminalKind::Error);
    co_return;
  }
  if (!token_current(receipt)) co_return;
  if (auto llm_ready = validate_ask_llm_ready(app); !llm_ready) {
    kAskAnythingFlowLog.warn("[Drevan] Smart Assistant shortcut blocked by LLM readiness: {}", llm_ready.error());
    commit_ask_terminal_error(app, action_id,
                              floater_terminal::protected_shortcut_message(llm_ready.error(), kLoginRequiredMessage,
                                                                           kNotReadyMessage),
                              receipt, FloaterTerminalKind::NotReady);
    co_return;
  }

  // 6-7: the context, under the slot's lock until the voice session has started.
  auto locking = lock_ask_context();
  auto lock = co_await std::move(locking);
  auto& slot = ask_context_slot();
  if (!token_current(receipt)) co_return;
  slot.context.reset();
  auto capturing = capture_ask_anything_context(app);
  auto captured = co_await std::move(capturing);
  if (!captured) {
    lock.unlock();
    commit_ask_terminal_error(app, action_id, captured.error(), receipt, FloaterTerminalKind::Error);
    co_return;
  }
  // 8: the floater surface bound to this press.
  if (!receipt.gate_token || !token_current(receipt)) co_return;
  const auto begun = begin_and_bind_shortcut_voice_surface(action_id, *receipt.gate_token);
  if (!begun) co_return;
  const VoiceSurfaceRevision surface = *begun;
  AskAnythingContext context = std::move(*captured);
  context.surface_revision = surface;
  context.receipt = receipt;
  context.receipt.surface_generation = surface;
  emit_ask_surface_event(app, surface,
                         ipc::event::VoiceInputStarting{surface.as_wire(), "voice", kFloater, action_id,
                                                        std::string("text_assistant"), std::nullopt, false});
  voice_flow::show_floater(app, surface);

  // 9: the voice session.
  const bool wanted = (!holding || shortcut_gesture_is_held()) && owns(action_id, receipt) &&
                      mark_shortcut_runtime_started_if_token(action_id, *receipt.gate_token);
  if (!wanted) {
    lock.unlock();
    voice_flow::hide_floater(app, surface);
    finish(receipt);
    co_return;
  }
  voice_input::VoiceStartRequest request;
  request.existing_surface_generation = surface;
  request.receipt = context.receipt;
  request.mode = "voice";
  request.activation = "ptt";
  request.source_window = kFloater;
  auto starting = services.start(app, std::move(request));
  const auto started = co_await std::move(starting);
  // 10: a failed start.
  if (!started) {
    slot.context.reset();
    lock.unlock();
    if (voice_input::overtaken(started.error())) {
      kAskAnythingFlowLog.info("[SmartAssistant] Voice startup cancelled before activation completed");
      co_return;
    }
    stage_and_show_ask_terminal_error(app, surface, started.error().into_message(), context.receipt);
    co_return;
  }
  // 11: listening; a stop or cancel that came meanwhile runs now.
  slot.context = context;
  lock.unlock();
  if (!owns(action_id, receipt)) {
    auto cancelling = cancel_ask_anything_async(surface, app);
    co_await std::move(cancelling);
    co_return;
  }
  // A stop that came while the start was preparing (a second tap, Enter) found nothing
  // recording and waits for it; a held key that went up meanwhile stops it too, unless
  // its release's stop was carried out already.
  const bool stop_waiting = claim_shortcut_stop_if_token(*receipt.gate_token, true);
  const bool released = !stop_waiting && holding && !shortcut_gesture_is_held() &&
                        claim_shortcut_stop_if_token(*receipt.gate_token, false);
  if (stop_waiting) {
    kAskAnythingFlowLog.info("[Drevan] Smart Assistant shortcut stop requested during preparation: action_id={}",
                             action_id);
  }
  if (stop_waiting || released) {
    auto stopping = stop_ask_anything_async(surface, app);
    co_await std::move(stopping);
  }
}

// ---- the stop ----

boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision> expected, AppHandle app) {
  auto& slot = ask_context_slot();
  auto& services = flows::voice_session_services(app);
  AskAnythingContext frozen;
  {
    auto locking = lock_ask_context();
    auto lock = co_await std::move(locking);
    if (expected && (!slot.context || slot.context->surface_revision != *expected)) {
      kAskAnythingFlowLog.info("[SmartAssistant] Ignoring stale stop command");
      co_return;
    }
    auto looking = services.active_session(app);
    const auto active = co_await std::move(looking);
    if (!active) {
      auto taken = std::exchange(slot.context, std::nullopt);
      lock.unlock();
      if (taken) {
        if (taken->surface_revision) voice_flow::hide_floater(app, *taken->surface_revision);
        finish(taken->receipt);
      }
      co_return;
    }
    if (!slot.context) {
      lock.unlock();
      kAskAnythingFlowLog.debug("[SmartAssistant] Ignoring duplicate stop without frozen turn context");
      co_return;
    }
    frozen = *slot.context;
  }
  if (!frozen.surface_revision) {
    kAskAnythingFlowLog.warn("[SmartAssistant] Missing Voice surface revision for accepted turn");
    finish(frozen.receipt);
    co_return;
  }
  const VoiceSurfaceRevision surface = *frozen.surface_revision;
  emit_ask_surface_event(app, surface, ipc::event::VoiceInputProcessing{surface.as_wire(), kFloater});
  emit_ask_surface_event(app, surface, ipc::event::AskAnythingStarted{surface.as_wire()});
  std::string window = kFloater;
  auto stopping = services.stop(app, std::move(window), surface);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    if (voice_input::overtaken(stopped.error())) {
      kAskAnythingFlowLog.info("[SmartAssistant] Voice stop completed after cancellation");
      co_return;
    }
    auto ending = end_turn_left_by_failed_stop(app, surface, frozen.receipt, stopped.error().into_message());
    co_await std::move(ending);
    co_return;
  }
  const DeliveryOperationReceipt stopped_receipt = stopped->receipt;
  if (stopped_receipt.surface_generation != surface) {
    kAskAnythingFlowLog.info("[SmartAssistant] Discarding stopped turn with changed surface ownership");
    finish(stopped_receipt);
    co_return;
  }

  std::string question(base::text::trim(stopped->text));
  if (question.empty()) {
    {
      auto locking = lock_ask_context();
      auto lock = co_await std::move(locking);
      slot.context.reset();
    }
    if (stage_ask_terminal_or_finish(app, surface, stopped_receipt, FloaterTerminalKind::NotReady)) {
      finish_invalid_ask_input(app, surface);
    }
    co_return;
  }
  {
    auto locking = lock_ask_context();
    auto lock = co_await std::move(locking);
    if (!slot.context || slot.context->surface_revision != surface) {
      lock.unlock();
      finish(stopped_receipt);
      co_return;
    }
    slot.context.reset();
  }

  // The task is spawned first and runs only once its record is stored.
  auto [signal, start] = base::rt::oneshot<bool>();
  auto task = answer_task(std::move(frozen), stopped_receipt, app, std::move(question), std::move(start), surface);
  auto handle = std::make_shared<base::rt::JoinHandle<void>>(app.runtime().spawn(std::move(task)));
  AskAnythingProcessing record{stopped_receipt, [handle] { handle->abort(); }, surface, false};
  if (set_ask_processing(std::move(record))) {
    (void)signal.send(true);
    co_return;
  }
  handle->abort();
  finish(stopped_receipt);
  // `signal` is dropped: a task that still runs sees the closed signal and ends.
}

// ---- the cancel ----

boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision> expected, AppHandle app) {
  auto processing = cancel_ask_processing(expected);
  if (const auto* committing = std::get_if<AnswerCommitting>(&processing)) {
    voice_flow::hide_floater(app, committing->surface_revision);
    co_return;
  }
  if (auto* taken = std::get_if<AskAnythingProcessing>(&processing)) {
    if (taken->abort) taken->abort();
    finish(taken->receipt);
    voice_flow::hide_floater(app, taken->surface_revision);
    co_return;
  }

  auto& slot = ask_context_slot();
  std::optional<AskAnythingContext> context;
  {
    auto locking = lock_ask_context();
    auto lock = co_await std::move(locking);
    if (expected && (!slot.context || slot.context->surface_revision != *expected)) {
      kAskAnythingFlowLog.info("[SmartAssistant] Ignoring stale cancel command");
      co_return;
    }
    context = std::exchange(slot.context, std::nullopt);
  }
  if (!context) co_return;
  auto& services = flows::voice_session_services(app);
  if (!context->surface_revision) {
    finish(context->receipt);
    co_return;
  }
  const VoiceSurfaceRevision surface = *context->surface_revision;
  std::string window = kFloater;
  auto cancelling = services.cancel(app, std::move(window), surface);
  const auto cancelled = co_await std::move(cancelling);
  if (!cancelled) finish(context->receipt);
  voice_flow::hide_floater(app, surface);
}

// ---- the completion ----

boost::asio::awaitable<base::Status> finalize_ask_anything_turn(PendingSmartAssistantTurn pending_turn,
                                                                SmartAssistantResultPresentation presentation,
                                                                AppHandle app, std::string text) {
  auto holder = std::make_shared<PendingSmartAssistantTurn>(std::move(pending_turn));
  auto job = finalize_job(app, std::move(holder), std::move(presentation), std::move(text));
  auto finalizing = on_blocking_pool(app, std::move(job));
  co_return co_await std::move(finalizing);
}

boost::asio::awaitable<base::Status> finish_ask_anything_turn(AskAnythingContext context,
                                                              PendingSmartAssistantTurn pending_turn, AppHandle app,
                                                              std::string question) {
  if (!context.surface_revision) co_return base::fail(std::string(kSurfaceReceiptMissing));
  const VoiceSurfaceRevision surface = *context.surface_revision;
  const DeliveryOperationReceipt receipt = context.receipt;
  const std::string wire = surface.as_wire();
  auto holder = std::make_shared<PendingSmartAssistantTurn>(std::move(pending_turn));

  if (holder->staged_flash_note) {
    auto save = flash_note_job(app, holder, question);
    auto saving = on_blocking_pool(app, std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (!*saved) co_return base::fail(std::string(kFlashNoteStagingGone));
    const voice_inbox::VoiceInboxItem item = std::move(**saved);
    kAskAnythingFlowLog.info("[VoiceInbox] Smart Assistant committed capture id={} type={}", item.id, voice_inbox::display_name(item.type));
    SmartAssistantResultPresentation shown = local_agent::ResultVoiceInbox{item};
    std::string content = item.content;
    auto finalizing = finalize_ask_anything_turn(std::move(*holder), std::move(shown), app, std::move(content));
    auto finalized = co_await std::move(finalizing);
    if (!finalized) {
      co_return failed_after_commit("flash note saved to the voice inbox as " + item.id, std::move(finalized.error()));
    }
    emit_ask_terminal_event(app, surface, receipt, ipc::event::AskAnythingDone{wire, item.title, "voice_inbox"});
    emit_ask_terminal_event(app, surface, receipt, ipc::event::VoiceInputDone{wire, item.title, kFloater, false});
    co_return base::Status{};
  }

  if (holder->staged_personalization) {
    auto staged = std::exchange(holder->staged_personalization, std::nullopt);
    if (!staged) co_return base::fail(std::string(kPersonalizationStagingGone));
    const std::string session_id = holder->session_id;
    const std::string turn_id = holder->turn_id;
    auto apply = personalization_job(app, std::move(*staged), turn_id);
    auto applying = on_blocking_pool(app, std::move(apply));
    const auto applied = co_await std::move(applying);
    if (!applied) {
      local_agent::engine::emit_failed(app, session_id, turn_id, applied.error());
      co_return applied;
    }
    SmartAssistantResultPresentation shown = local_agent::ResultPreview{};
    std::string content(kPersonalizationApplied);
    auto finalizing = finalize_ask_anything_turn(std::move(*holder), std::move(shown), app, std::move(content));
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return failed_after_commit("personalization profile updated", std::move(finalized.error()));
    emit_ask_terminal_event(app, surface, receipt,
                            ipc::event::AskAnythingDone{wire, std::string(kPersonalizationApplied), "preview"});
    co_return base::Status{};
  }

  std::string text(base::text::trim(holder->content));
  SmartAssistantResultPresentation shown = local_agent::ResultPreview{};
  std::string stored_text = text;
  auto finalizing = finalize_ask_anything_turn(std::move(*holder), std::move(shown), app, std::move(stored_text));
  auto finalized = co_await std::move(finalizing);
  if (!finalized) co_return finalized;
  emit_ask_terminal_event(app, surface, receipt, ipc::event::AskAnythingDone{wire, std::move(text), "preview"});
  co_return base::Status{};
}

}  // namespace app_lib::shortcut::ask_anything

namespace app_lib::shortcut::ask_flows {
namespace {

namespace aa = ask_anything;

class ProductAskAnythingFlows final : public AskAnythingFlows {
 public:
  boost::asio::awaitable<base::Status> start_ask_anything_async(AppHandle app, std::string action_id,
                                                                DeliveryOperationReceipt receipt,
                                                                VoiceShortcutActivationMode activation_mode,
                                                                ShortcutStartTrigger start_trigger) override {
    auto starting = aa::start_ask_anything_async(std::move(app), std::move(action_id), receipt, activation_mode,
                                                 start_trigger);
    co_await std::move(starting);
    co_return base::Status{};
  }
  boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision> surface,
                                                       AppHandle app) override {
    auto stopping = aa::stop_ask_anything_async(surface, std::move(app));
    co_await std::move(stopping);
  }
  boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision> surface,
                                                         AppHandle app) override {
    auto cancelling = aa::cancel_ask_anything_async(surface, std::move(app));
    co_await std::move(cancelling);
  }
  boost::asio::awaitable<base::Status> begin_screenshot(AppHandle app, std::string action_id,
                                                        DeliveryOperationReceipt receipt) override {
    auto beginning = screenshot_quick_ask::begin(std::move(app), std::move(action_id), receipt);
    co_return co_await std::move(beginning);
  }
  boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<SmartAssistantAppContext> app_context, AppHandle app, std::string question,
      std::optional<std::string> selected_text, VoiceSurfaceRevision revision, bool result_revision) override {
    auto answering = aa::answer_ask_anything(std::move(app_context), std::move(app), std::move(question),
                                             std::move(selected_text), revision, result_revision);
    co_return co_await std::move(answering);
  }
  boost::asio::awaitable<base::Status> finalize_ask_anything_turn(PendingSmartAssistantTurn turn,
                                                                  SmartAssistantResultPresentation presentation,
                                                                  AppHandle app, std::string text) override {
    auto finalizing = aa::finalize_ask_anything_turn(std::move(turn), std::move(presentation), std::move(app),
                                                     std::move(text));
    co_return co_await std::move(finalizing);
  }
};

}  // namespace

std::shared_ptr<AskAnythingFlows> make_ask_anything_flows() { return std::make_shared<ProductAskAnythingFlows>(); }

AskAnythingFlows& ask_anything_flows(const AppHandle& app) { return app.state<AskAnythingFlows>(); }

}  // namespace app_lib::shortcut::ask_flows
