// The polish turn of a shortcut action: start, stop, delivery decision, readiness and the
// terminal error.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/polish_flow.h"

#include <utility>

#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/llm/config.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/shortcut/voice_flow.h"
#include "app_lib/voice_session/dictation_stop.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::shortcut::polish_flow {
namespace {

constexpr base::log::Target kPolishFlowLog{"app_lib::shortcut::polish_flow"};

using voice_flow::hide_floater;
using voice_input::overtaken;
using delivery::DeliveryTurn;
using voice_flow::show_floater;
using voice_input::VoiceInputOperationError;

const std::string kFloater{kPolishSourceWindow};

void emit_error(const AppHandle& app, VoiceSurfaceRevision surface, std::string message) {
  (void)targets::emit_current_surface_event(app, surface,
                                            ipc::event::VoiceInputError{surface.as_wire(), std::move(message), kFloater});
}

// The polish held rule and ownership, as the start checks them.
bool held(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger) {
  return voice_flow::start_is_held(mode, trigger);
}
bool owned(std::string_view action_id, const DeliveryOperationReceipt& receipt) {
  return voice_flow::gate_is_current(action_id, receipt);
}

// The delivery layer's finishing step of an immediate polish delivery.
struct PolishFinalizeStep {
  AppHandle app;
  VoiceSurfaceRevision surface;
  std::string text;

  void operator()(bool committed) const {
    (void)targets::emit_current_surface_event(app, surface,
                                              ipc::event::VoiceInputDone{surface.as_wire(), text, kFloater, committed});
    delivery::apply_idle_backlight_after_voice_flow_exit(app, surface);
  }
};

}  // namespace

PolishTurnOutcome classify_polish_turn_outcome(std::string_view recognized, std::string_view final_text) {
  if (base::text::is_blank(recognized)) return PolishTurnOutcome::NothingRecognized;
  if (base::text::is_blank(final_text)) return PolishTurnOutcome::NoPolishResult;
  return PolishTurnOutcome::Ready;
}

base::Status validate_polish_llm_ready(const AppHandle& app) {
  const llm::LlmConfig config = app.state<llm::LlmConfigState>().get();
  auto built = llm::murmex_cloud_kivo_llm_config(app, config);
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

std::string polish_not_ready_message(std::string_view error) {
  return floater_terminal::protected_shortcut_message(error, kLoginRequiredMessage, kLlmNotConfiguredMessage);
}

void commit_polish_terminal_error(const AppHandle& app, std::string_view action_id, std::string message,
                                  DeliveryTurn turn, floater_terminal::FloaterTerminalKind kind) {
  (void)turn.stage([&](const DeliveryOperationReceipt& receipt) {
    return floater_terminal::commit(app, action_id, receipt, kind,
                                    floater_terminal::floater_error_projection(std::move(message)));
  });
}

boost::asio::awaitable<void> start_polish_input_async(AppHandle app, std::string action_id, std::string template_id,
                                                      std::optional<std::string> target_language,
                                                      std::optional<DeliveryTargetLease> lease,
                                                      DeliveryOperationReceipt receipt,
                                                      VoiceShortcutActivationMode activation_mode,
                                                      ShortcutStartTrigger start_trigger, bool allow_frontmost) {
  kPolishFlowLog.info("[Drevan] start_polish_input_async called action_id={} template_id={} activation_mode={} start_trigger={}",
            action_id, template_id, voice_flow::activation_mode_text(activation_mode),
            voice_flow::start_trigger_text(start_trigger));

  DeliveryTurn turn{receipt};
  if (!owned(action_id, receipt)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=shortcut_action_inactive "
        "stage=entry",
        action_id, template_id);
    (void)turn.hand_over();  // its gate is another press's now
    co_return;
  }
  if (!held(activation_mode, start_trigger)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=long_press_not_held stage=entry",
        action_id, template_id);
    turn.cancelled();
    co_return;
  }

  auto& services = flows::voice_session_services(app);
  std::string admit_window = kFloater;
  auto admitting = services.admit(receipt, app, std::move(admit_window));
  const auto admission = co_await std::move(admitting);
  switch (admission) {
    case voice_input::ShortcutVoiceStartAdmission::NoActiveSession: break;
    case voice_input::ShortcutVoiceStartAdmission::SameOperationActive:
      kPolishFlowLog.info(
          "[Drevan] Polish shortcut start deduplicated: action_id={} template_id={} "
          "reason=same_shortcut_operation_active",
          action_id, template_id);
      (void)turn.hand_over();  // the running operation is this turn's
      co_return;
    case voice_input::ShortcutVoiceStartAdmission::VoiceAlreadyRecording:
      kPolishFlowLog.info("[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=voice_already_recording",
                action_id, template_id);
      turn.cancelled();
      co_return;
    case voice_input::ShortcutVoiceStartAdmission::ClearedTerminalSession:
      kPolishFlowLog.info(
          "[Drevan] Polish shortcut recovered local voice session: action_id={} template_id={} "
          "reason=voice_already_recording",
          action_id, template_id);
      if (!held(activation_mode, start_trigger)) {
        kPolishFlowLog.info(
            "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=long_press_not_held "
            "stage=after_recording_recovery",
            action_id, template_id);
        turn.cancelled();
        co_return;
      }
      break;
  }

  if (!owned(action_id, receipt)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=shortcut_action_inactive "
        "stage=before_engine_ready",
        action_id, template_id);
    (void)turn.hand_over();
    co_return;
  }
  auto readying = services.ensure_voice_engine_ready(app);
  const auto ready = co_await std::move(readying);
  if (!ready) {
    kPolishFlowLog.error("[Drevan] Voice engine is not ready for polish input: {}", ready.error());
    commit_polish_terminal_error(app, action_id, ready.error(), std::move(turn), floater_terminal::FloaterTerminalKind::Error);
    co_return;
  }
  if (!owned(action_id, receipt)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=shortcut_action_inactive "
        "stage=after_engine_ready",
        action_id, template_id);
    (void)turn.hand_over();
    co_return;
  }
  if (auto llm_ready = validate_polish_llm_ready(app); !llm_ready) {
    kPolishFlowLog.warn("[Drevan] Polish shortcut blocked by AI Voice LLM readiness: action_id={} template_id={} error={}",
              action_id, template_id, llm_ready.error());
    commit_polish_terminal_error(app, action_id, polish_not_ready_message(llm_ready.error()), std::move(turn),
                                 floater_terminal::FloaterTerminalKind::NotReady);
    co_return;
  }

  // "voice-input-starting" goes out with the lease, under the check of the surface that stores it.
  const auto announcement = [&](VoiceSurfaceRevision begun) -> ipc::DrevanEvent {
    return ipc::event::VoiceInputStarting{begun.as_wire(), "polish", kFloater, action_id, template_id, target_language,
                                          false};
  };
  const auto taken = turn.take_surface_and_lease(app, action_id, std::move(lease), allow_frontmost, announcement);
  if (!taken.stored) {
    if (taken.surface) hide_floater(app, *taken.surface);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision surface = *taken.surface;
  const DeliveryOperationReceipt recording = turn.receipt();
  show_floater(app, surface);

  bool go_on = true;
  if (!held(activation_mode, start_trigger)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=long_press_not_held "
        "stage=before_recording_start",
        action_id, template_id);
    go_on = false;
  } else if (!shortcut_action_is_active(action_id)) {
    kPolishFlowLog.info(
        "[Drevan] Polish shortcut start skipped: action_id={} template_id={} reason=shortcut_action_inactive "
        "stage=before_recording_start",
        action_id, template_id);
    go_on = false;
  } else if (!recording.gate_token || !mark_shortcut_runtime_started_if_token(action_id, *recording.gate_token)) {
    go_on = false;
  }
  if (!go_on) {
    hide_floater(app, surface);
    turn.cancelled();
    co_return;
  }

  voice_input::VoiceStartRequest request;
  request.existing_surface_generation = surface;
  request.receipt = recording;
  request.polish = voice_input::PolishRequest{template_id, target_language, false};
  request.mode = "polish";
  request.activation = "ptt";
  request.source_window = kFloater;
  auto starting = services.start(app, std::move(request));
  const auto started = co_await std::move(starting);
  if (started || overtaken(started.error())) (void)turn.hand_over();  // the session carries the turn from here
  if (!started) {
    if (overtaken(started.error())) {
      kPolishFlowLog.info("[Drevan] Polish voice startup cancelled before activation completed");
      co_return;
    }
    const std::string message = started.error().into_message();
    kPolishFlowLog.error("[Drevan] Failed to start voice input for polish: {}", message);
    emit_error(app, surface, message);
    turn.failed(message);
    co_return;
  }
  // A stop that came while the start was preparing found nothing recording and waits
  // for it: it is carried out now, as a released long press is.
  const bool stop_waiting = claim_shortcut_stop_if_token(*recording.gate_token, true);
  if (stop_waiting) {
    kPolishFlowLog.info("[Drevan] Polish shortcut stop requested during preparation: action_id={} template_id={}",
              action_id, template_id);
  } else if (held(activation_mode, start_trigger) || !claim_shortcut_stop_if_token(*recording.gate_token, false)) {
    co_return;
  }
  std::optional<VoiceSurfaceRevision> expected = surface;
  auto stopping = stop_polish_input_async(expected, app, template_id);
  co_await std::move(stopping);
}

boost::asio::awaitable<void> stop_polish_input_async(std::optional<VoiceSurfaceRevision> expected_surface,
                                                     AppHandle app, std::string template_id) {
  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active || !active->surface) co_return;
  if (expected_surface && *expected_surface != *active->surface) {
    kPolishFlowLog.info("[VoicePolish] Ignoring stale stop command");
    co_return;
  }
  const VoiceSurfaceRevision surface = *active->surface;
  (void)targets::emit_current_surface_event(app, surface,
                                            ipc::event::VoiceInputProcessing{surface.as_wire(), kFloater});

  std::string commit_window = kFloater;
  std::optional<VoiceSurfaceRevision> expected = surface;
  auto committing = services.commit_auto_polish(app, std::move(commit_window), expected);
  const auto committed = co_await std::move(committing);
  if (!committed) {
    if (overtaken(committed.error())) {
      kPolishFlowLog.info("[Drevan] Polish commit completed after cancellation");
      co_return;
    }
    const std::string message = committed.error().into_message();
    kPolishFlowLog.error("[Drevan] Failed to commit polish input: {}", message);
    emit_error(app, surface, message);
    co_await voice_input::end_session_left_by_failed_stop(app, services, kFloater, surface);
    co_return;
  }
  if (*committed) {
    kPolishFlowLog.info("[Drevan] Shortcut polish capture committed; waiting for pipeline result session_id={} template_id={}",
              **committed, template_id);
    co_return;
  }
  kPolishFlowLog.debug("[Drevan] Shortcut polish stop uses synchronous fallback path template_id={}", template_id);

  std::string stop_window = kFloater;
  auto stopping = services.stop(app, std::move(stop_window), expected);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    if (overtaken(stopped.error())) {
      kPolishFlowLog.info("[Drevan] Polish stop completed after cancellation");
      co_return;
    }
    const std::string message = stopped.error().into_message();
    kPolishFlowLog.error("[Drevan] Failed to stop voice input for polish: {}", message);
    emit_error(app, surface, message);
    co_await voice_input::end_session_left_by_failed_stop(app, services, kFloater, surface);
    co_return;
  }
  voice_input::StoppedVoiceInput session = std::move(*stopped);
  // The stopped session gives back the turn it carried, by its receipt.
  DeliveryTurn turn{session.receipt};
  const DeliveryOperationReceipt stopped_receipt = turn.receipt();
  if (!stopped_receipt.surface_generation || *stopped_receipt.surface_generation != surface) {
    turn.cancelled();
    co_return;
  }

  switch (classify_polish_turn_outcome(session.asr_text, session.text)) {
    case PolishTurnOutcome::NothingRecognized:
      (void)targets::emit_current_surface_event(app, surface,
                                                ipc::event::VoiceInputDone{surface.as_wire(), "", kFloater, false});
      hide_floater(app, surface);
      turn.cancelled();
      co_return;
    case PolishTurnOutcome::NoPolishResult:
      kPolishFlowLog.info("[Polish] Polish produced no result for recognized speech asr_chars={}",
                base::text::scalar_count(session.asr_text));
      (void)targets::emit_current_surface_event(app, surface, ipc::event::VoiceInputNoResult{});
      turn.cancelled();
      co_return;
    case PolishTurnOutcome::Ready: break;
  }
  if (template_id.empty()) {
    kPolishFlowLog.warn("[Polish] No active template selected");
    hide_floater(app, surface);
    turn.cancelled();
    co_return;
  }

  const DeliveryTargetLease lease = session.delivery_target_lease.value_or(DeliveryTargetLease{});
  auto profile = lease.delivery_profile ? lease.delivery_profile : session.delivery_profile;
  auto focused_app = lease.focused_app ? lease.focused_app : session.focused_app;
  if (!lease.agent_conversation) {
    delivery::StagingRequest staging{
        .source_text = session.asr_text,
        .text = session.text,
        .template_id = template_id,
        .source_window = kFloater,
        .delivery_profile = std::move(profile),
        .focused_app = std::move(focused_app),
        .agent_conversation = std::nullopt,
        .session_lease = lease.session_lease,
        .allow_frontmost = lease.allow_frontmost,
    };
    (void)delivery::stage_pending_delivery(app, std::move(staging), stopped_receipt);
    turn.staged();
    co_return;
  }

  delivery::PolishedDelivery polished{
      .source_text = session.asr_text,
      .text = session.text,
      .source_window = kFloater,
      .template_id = template_id,
      .delivery_profile = std::move(profile),
      .focused_app = std::move(focused_app),
      .agent_conversation = lease.agent_conversation,
      .session_lease = lease.session_lease,
      .allow_frontmost = lease.allow_frontmost,
  };
  auto delivering = delivery::deliver_polished_text(app, stopped_receipt, std::move(polished));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    emit_error(app, surface, delivered.error());
    (void)turn.hand_over();  // the failed delivery gave back what it held
    co_return;
  }
  PolishFinalizeStep step{app, surface, session.text};
  const auto final_outcome = std::move(*delivered).finalize_with(app, std::move(step));
  if (final_outcome.kind() == delivery::TextDeliveryOutcome::Kind::Discarded) {
    kPolishFlowLog.info("[AgentComposer] cancelled polish delivery produced no terminal event");
    (void)turn.hand_over();  // discarded: the delivery gave back what it held
    co_return;
  }
  turn.delivered();
}

}  // namespace app_lib::shortcut::polish_flow
