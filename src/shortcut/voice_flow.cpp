// Plain dictation from a shortcut: its start, the floater and surface events it hands down
// to the session's stop, and the target terminal error.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/voice_flow.h"

#include <memory>
#include <utility>

#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/voice_session/dictation_stop.h"
#include "base/log.h"

namespace app_lib::shortcut::voice_flow {
namespace {

constexpr base::log::Target kVoiceFlowLog{"app_lib::shortcut::voice_flow"};

using delivery::DeliveryTurn;
using delivery::TurnCallbacks;
using voice_input::overtaken;

// A dictation's floater and surface events, for its target: made when the turn starts and
// handed down to its stop and delivery.
class DictationCallbacks final : public TurnCallbacks {
 public:
  DictationCallbacks(AppHandle app, VoiceShortcutTarget target) : app_(std::move(app)), target_(std::move(target)) {}

  void show_floater(VoiceSurfaceRevision surface) override {
    if (target_.show_floater) voice_flow::show_floater(app_, surface);
  }
  void hide_floater(VoiceSurfaceRevision surface) override {
    if (target_.show_floater) voice_flow::hide_floater(app_, surface);
  }
  bool emit_surface_event(VoiceSurfaceRevision surface, const ipc::DrevanEvent& event) override {
    return targets::emit_current_surface_event(app_, surface, event);
  }
  void emit_error(VoiceSurfaceRevision surface, std::string_view message) override {
    targets::emit_voice_target_error(app_, target_, surface, message);
  }

 private:
  AppHandle app_;
  VoiceShortcutTarget target_;
};

// What the stop of a dictation for `target` needs to know of it.
voice_input::DictationStopTarget stop_target(const VoiceShortcutTarget& target) {
  return {target.id, target.source_window, target.should_type};
}

}  // namespace

std::string_view activation_mode_text(VoiceShortcutActivationMode mode) noexcept {
  return mode == VoiceShortcutActivationMode::LongPress ? "long_press" : "short_press";
}

std::string_view start_trigger_text(ShortcutStartTrigger trigger) noexcept {
  return trigger == ShortcutStartTrigger::DoubleTap ? "DoubleTap" : "ConfiguredGesture";
}

bool start_is_held(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger) {
  if (mode != VoiceShortcutActivationMode::LongPress) return true;
  if (trigger != ShortcutStartTrigger::ConfiguredGesture) return true;
  return shortcut_gesture_is_held();
}

bool gate_is_current(std::string_view action_id, const DeliveryOperationReceipt& receipt) {
  return shortcut_action_is_active(action_id) && current_shortcut_gate_token() == receipt.gate_token;
}

void show_floater(const AppHandle& app, VoiceSurfaceRevision surface) {
  app.state<floater_terminal::CompanionWindow>().show_floater_for_voice_surface(app, surface);
}
void hide_floater(const AppHandle& app, VoiceSurfaceRevision surface) {
  app.state<floater_terminal::CompanionWindow>().hide_floater_for_voice_surface(app, surface);
}

std::shared_ptr<TurnCallbacks> dictation_callbacks(const AppHandle& app, VoiceShortcutTarget target) {
  return std::make_shared<DictationCallbacks>(app, std::move(target));
}

boost::asio::awaitable<void> start_voice_input_async(AppHandle app, std::string action_id, VoiceShortcutTarget target,
                                                     std::shared_ptr<TurnCallbacks> calls,
                                                     DeliveryOperationReceipt receipt,
                                                     VoiceShortcutActivationMode activation_mode,
                                                     ShortcutStartTrigger start_trigger, bool allow_frontmost) {
  const std::string target_id = target.id;
  kVoiceFlowLog.info(
      "[Drevan] start_voice_input_async called action_id={} target={} source_window={} activation_mode={} "
      "start_trigger={}",
      action_id, target_id, target.source_window, activation_mode_text(activation_mode),
      start_trigger_text(start_trigger));

  DeliveryTurn turn{receipt};
  if (!gate_is_current(action_id, receipt)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=shortcut_action_inactive stage=entry",
        action_id, target_id);
    (void)turn.hand_over();  // its gate is another press's now
    co_return;
  }
  if (!start_is_held(activation_mode, start_trigger)) {
    kVoiceFlowLog.info("[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=long_press_not_held stage=entry",
              action_id, target_id);
    turn.cancelled();
    co_return;
  }
  if (current_shortcut_gate_token() != receipt.gate_token) {
    (void)turn.hand_over();
    co_return;
  }

  auto& services = flows::voice_session_services(app);
  std::string admit_window = target.source_window;
  auto admitting = services.admit(receipt, app, std::move(admit_window));
  const auto admission = co_await std::move(admitting);
  switch (admission) {
    case voice_input::ShortcutVoiceStartAdmission::NoActiveSession: break;
    case voice_input::ShortcutVoiceStartAdmission::ClearedTerminalSession:
      kVoiceFlowLog.info(
          "[Drevan] Voice shortcut recovered local voice session: action_id={} target_id={} source_window={} "
          "reason=voice_already_recording",
          action_id, target_id, target.source_window);
      if (!start_is_held(activation_mode, start_trigger)) {
        kVoiceFlowLog.info(
            "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=long_press_not_held "
            "stage=after_recording_recovery",
            action_id, target_id);
        turn.cancelled();
        co_return;
      }
      break;
    case voice_input::ShortcutVoiceStartAdmission::SameOperationActive:
      kVoiceFlowLog.info(
          "[Drevan] Voice shortcut start deduplicated: action_id={} target_id={} source_window={} "
          "reason=same_shortcut_operation_active",
          action_id, target_id, target.source_window);
      (void)turn.hand_over();  // the running operation is this turn's
      co_return;
    case voice_input::ShortcutVoiceStartAdmission::VoiceAlreadyRecording:
      kVoiceFlowLog.info("[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=voice_already_recording",
                action_id, target_id);
      turn.cancelled();
      co_return;
  }

  if (!shortcut_action_is_active(action_id)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=shortcut_action_inactive "
        "stage=before_engine_ready",
        action_id, target_id);
    turn.cancelled();
    co_return;
  }

  auto readying = services.ensure_voice_engine_ready(app);
  const auto ready = co_await std::move(readying);
  if (!ready) {
    if (gate_is_current(action_id, receipt)) {
      kVoiceFlowLog.error("[Drevan] Voice engine is not ready for voice input: {}", ready.error());
      commit_voice_target_terminal_error(app, action_id, target, ready.error(), std::move(turn));
    } else {
      kVoiceFlowLog.info(
          "[Drevan] Voice engine readiness failure was not projected: action_id={} target_id={} "
          "reason=shortcut_operation_stale",
          action_id, target_id);
      turn.cancelled();
    }
    co_return;
  }
  if (!gate_is_current(action_id, receipt)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=shortcut_operation_stale "
        "stage=after_engine_ready",
        action_id, target_id);
    turn.cancelled();
    co_return;
  }

  // "voice-input-starting" goes out with the lease, under the check of the surface that stores it.
  const auto announcement = [&](VoiceSurfaceRevision begun) -> ipc::DrevanEvent {
    return ipc::event::VoiceInputStarting{begun.as_wire(), "voice", target.source_window, action_id,
                                          std::nullopt, std::nullopt, false};
  };
  const auto taken = turn.take_surface_and_lease(app, action_id, std::nullopt, allow_frontmost, announcement);
  if (!taken.stored) {
    if (taken.surface) calls->hide_floater(*taken.surface);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision surface = *taken.surface;
  const DeliveryOperationReceipt owned = turn.receipt();
  calls->show_floater(surface);

  // One way out once the surface was begun: its floater hidden again, the turn ended.
  bool go_on = true;
  if (!start_is_held(activation_mode, start_trigger)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=long_press_not_held "
        "stage=before_recording_start",
        action_id, target_id);
    go_on = false;
  } else if (!shortcut_action_is_active(action_id)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=shortcut_action_inactive "
        "stage=before_recording_start",
        action_id, target_id);
    go_on = false;
  } else if (!owned.gate_token || !mark_shortcut_runtime_started_if_token(action_id, *owned.gate_token)) {
    go_on = false;
  }
  if (!go_on) {
    calls->hide_floater(surface);
    turn.cancelled();
    co_return;
  }

  voice_input::VoiceStartRequest request;
  request.existing_surface_generation = surface;
  request.receipt = owned;
  request.mode = "voice";
  request.activation = "ptt";
  request.source_window = target.source_window;
  request.commit_to_target = target.should_type;
  auto starting = services.start(app, std::move(request));
  const auto started = co_await std::move(starting);
  if (started || overtaken(started.error())) (void)turn.hand_over();  // the session carries the turn from here
  if (started) {
    // A stop that came while the start was preparing (a second tap, Enter) found nothing
    // recording and waits for it: it is carried out now, as that stop would have.
    const bool stop_waiting = claim_shortcut_stop_if_token(*owned.gate_token, true);
    const bool released = !stop_waiting && !start_is_held(activation_mode, start_trigger) &&
                          claim_shortcut_stop_if_token(*owned.gate_token, false);
    if (stop_waiting || released) {
      if (stop_waiting) {
        kVoiceFlowLog.info("[Drevan] Voice shortcut stop requested during preparation: action_id={} target_id={}",
                  action_id, target_id);
        // What that stop would have taken back: the turn's target and mode, stored since.
        auto& slots = app.state<targets::VoiceShortcutTargets>();
        (void)slots.take_active();
        slots.clear_active_mode();
      }
      const bool commit = stop_waiting && activation_mode == VoiceShortcutActivationMode::ShortPress;
      std::optional<VoiceSurfaceRevision> expected = surface;
      std::optional<DeliveryOperationReceipt> stop_receipt = owned;
      auto stopping =
          voice_input::stop_dictation(app, services, calls, expected, stop_target(target), commit, stop_receipt);
      (void)co_await std::move(stopping);
    }
    co_return;
  }
  if (overtaken(started.error())) {
    kVoiceFlowLog.info("[Drevan] Voice startup cancelled before activation completed");
    co_return;
  }
  const std::string message = started.error().into_message();
  kVoiceFlowLog.error("[Drevan] Failed to start voice input: {}", message);
  calls->emit_error(surface, message);
  calls->hide_floater(surface);
  turn.failed(message);
}

boost::asio::awaitable<std::optional<base::rt::JoinHandle<void>>> stop_voice_input_async(
    AppHandle app, std::optional<VoiceSurfaceRevision> surface, VoiceShortcutTarget target, bool commit_to_target,
    std::optional<DeliveryOperationReceipt> receipt) {
  auto calls = dictation_callbacks(app, target);
  auto& services = flows::voice_session_services(app);
  auto stopping = voice_input::stop_dictation(app, services, std::move(calls), surface, stop_target(target),
                                              commit_to_target, receipt);
  co_return co_await std::move(stopping);
}

void commit_voice_target_terminal_error(const AppHandle& app, std::string_view action_id,
                                        const VoiceShortcutTarget& target, std::string message,
                                        DeliveryTurn turn) {
  (void)turn.stage([&](const DeliveryOperationReceipt& receipt) {
    return floater_terminal::commit(app, action_id, receipt, floater_terminal::FloaterTerminalKind::Error,
                                    floater_terminal::voice_target_error_projection(target, std::move(message)));
  });
}

}  // namespace app_lib::shortcut::voice_flow
