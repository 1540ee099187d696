// Plain dictation from a shortcut: start, the spawned stop task, the target terminal error
// and the affix release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/voice_flow.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/flow_services.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::shortcut::voice_flow {
namespace {

constexpr base::log::Target kVoiceFlowLog{"app_lib::shortcut::voice_flow"};

using delivery::DeliveryTurn;
using delivery::TurnCallbacks;
using voice_input::VoiceInputOperationError;

std::uint64_t elapsed_ms(const base::rt::Clock& clock, std::chrono::steady_clock::time_point since) {
  const auto elapsed = clock.now() - since;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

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

// The delivery layer's finishing step of a typed dictation.
struct VoiceFinalizeStep {
  AppHandle app;
  std::shared_ptr<TurnCallbacks> calls;
  std::string source_window;
  VoiceSurfaceRevision surface;
  std::string text;
  DeliveryTurn* turn;  // the stop task's, which outlives the synchronous finalisation

  void operator()(bool committed) const {
    (void)calls->emit_surface_event(surface,
                                    ipc::event::VoiceInputDone{surface.as_wire(), text, source_window, committed});
    delivery::apply_idle_backlight_after_voice_flow_exit(app, surface);
    if (base::text::is_blank(text)) calls->hide_floater(surface);
    turn->delivered();
  }
};

// The start's way out after the surface was begun: hide it again, end the turn.
void surface_tail(TurnCallbacks& calls, VoiceSurfaceRevision surface, DeliveryTurn& turn) {
  calls.hide_floater(surface);
  turn.cancelled();
}

boost::asio::awaitable<void> voice_stop_task(AppHandle app, std::shared_ptr<TurnCallbacks> calls,
                                             std::optional<VoiceSurfaceRevision> surface,
                                             VoiceShortcutTarget target, bool commit_to_target,
                                             DeliveryTurn caller_turn) {
  const base::rt::Clock& clock = app.runtime().clock();
  const auto started = clock.now();
  kVoiceFlowLog.info("[Shortcut] Voice stop requested target_id={} source_window={} commit_to_target={}", target.id,
            target.source_window, commit_to_target);

  auto& services = flows::voice_session_services(app);
  std::string window = target.source_window;
  auto stopping = services.stop(app, std::move(window), surface);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    if (overtaken(stopped.error())) {
      kVoiceFlowLog.info("[Shortcut] Voice stop completed after cancellation target_id={} source_window={} elapsed_ms={}",
                target.id, target.source_window, elapsed_ms(clock, started));
      (void)caller_turn.hand_over();  // the cancel ended it
      co_return;
    }
    kVoiceFlowLog.error("[Drevan] Failed to stop voice input: {}", stopped.error().into_message());
    kVoiceFlowLog.info("[Shortcut] Voice stop failed target_id={} source_window={} elapsed_ms={}", target.id,
              target.source_window, elapsed_ms(clock, started));
    if (surface) co_await end_session_left_by_failed_stop(app, target.source_window, *surface);
    caller_turn.failed(stopped.error().into_message());
    co_return;
  }

  voice_input::StoppedVoiceInput session = std::move(*stopped);
  // The stopped session gives back the turn it carried, by its receipt.
  (void)caller_turn.hand_over();
  DeliveryTurn turn{session.receipt};
  const DeliveryOperationReceipt owned = turn.receipt();
  if (!owned.surface_generation) {
    kVoiceFlowLog.error("[Shortcut] Stopped Voice session is missing surface ownership target_id={} source_window={}",
               target.id, target.source_window);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision revision = *owned.surface_generation;
  kVoiceFlowLog.info("[Shortcut] Voice stop completed target_id={} source_window={} elapsed_ms={} text_chars={}", target.id,
            target.source_window, elapsed_ms(clock, started), base::text::scalar_count(session.text));
  (void)calls->emit_surface_event(revision, ipc::event::VoiceInputProcessing{revision.as_wire(), target.source_window});

  const bool blank = base::text::is_blank(session.text);
  if (target.should_type && !blank) {
    std::string text = session.text;
    std::string source_window = target.source_window;
    auto profile = session.delivery_profile;
    auto focused_app = session.focused_app;
    auto lease = session.delivery_target_lease;
    auto delivering = delivery::deliver_voice_session_text(app, owned, std::move(text), std::move(source_window),
                                                           std::move(profile), std::move(focused_app),
                                                           std::move(lease));
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      kVoiceFlowLog.error("[Drevan] Failed to deliver voice input: {}", delivered.error());
      calls->emit_error(revision, delivered.error());
      calls->hide_floater(revision);
      turn.failed(delivered.error());
      co_return;
    }
    VoiceFinalizeStep step{app, calls, target.source_window, revision, session.text, &turn};
    const auto final_outcome = std::move(*delivered).finalize_with(app, std::move(step));
    if (final_outcome.kind() == delivery::TextDeliveryOutcome::Kind::Discarded) {
      kVoiceFlowLog.info("[AgentComposer] cancelled voice delivery produced no terminal event");
    }
    if (turn.open()) (void)turn.hand_over();  // discarded: the delivery gave back what it held
    co_return;
  }

  (void)calls->emit_surface_event(
      revision, ipc::event::VoiceInputDone{revision.as_wire(), session.text, target.source_window, false});
  delivery::apply_idle_backlight_after_voice_flow_exit(app, revision);
  if (blank) calls->hide_floater(revision);
  turn.cancelled();
}

// The stop of a dictation whose floater and events go through `calls`.
boost::asio::awaitable<std::optional<base::rt::JoinHandle<void>>> stop_dictation(
    AppHandle app, std::shared_ptr<TurnCallbacks> calls, std::optional<VoiceSurfaceRevision> surface,
    VoiceShortcutTarget target, bool commit_to_target, std::optional<DeliveryOperationReceipt> receipt) {
  DeliveryTurn turn = receipt ? DeliveryTurn{*receipt} : DeliveryTurn{};
  auto looking = flows::voice_session_services(app).active_session(app);
  const auto active = co_await std::move(looking);
  if (!active) {
    turn.cancelled();
    co_return std::nullopt;
  }
  auto task = voice_stop_task(app, std::move(calls), surface, std::move(target), commit_to_target, std::move(turn));
  co_return app.runtime().spawn(std::move(task));
}

}  // namespace

boost::asio::awaitable<std::optional<base::Result<voice_input::CancelledVoiceInput>>>
cancel_session_left_by_failed_stop(AppHandle app, std::string source_window, VoiceSurfaceRevision surface) {
  auto& services = flows::voice_session_services(app);
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active || active->surface != surface) co_return std::nullopt;
  auto cancelling = services.cancel(app, std::move(source_window), surface);
  co_return co_await std::move(cancelling);
}

boost::asio::awaitable<void> end_session_left_by_failed_stop(AppHandle app, std::string source_window,
                                                             VoiceSurfaceRevision surface) {
  auto ending = cancel_session_left_by_failed_stop(app, source_window, surface);
  auto outcome = co_await std::move(ending);
  if (!outcome) co_return;
  auto& cancelled = *outcome;
  if (!cancelled) {
    kVoiceFlowLog.warn("[Shortcut] Could not end the voice session a failed stop left: {}", cancelled.error());
    co_return;
  }
  kVoiceFlowLog.warn("[Shortcut] Ended the voice session a failed stop left surface={} text_chars={}",
                     surface.as_wire(), base::text::scalar_count(cancelled->text));
  if (base::text::is_blank(cancelled->text)) co_return;
  // The cancel ended the key press; the text is staged on the surface alone.
  DeliveryOperationReceipt receipt;
  receipt.surface_generation = cancelled->surface_revision;
  delivery::StagingRequest request{.source_text = cancelled->text,
                                   .text = cancelled->text,
                                   .source_window = std::move(source_window),
                                   .emit_pending_event = true,
                                   .copy_to_clipboard = true,
                                   .state = delivery::PendingDeliveryState::DeliveryFailed};
  (void)delivery::stage_pending_delivery(app, std::move(request), receipt);
}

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

bool overtaken(const VoiceInputOperationError& error) {
  return error.kind() != VoiceInputOperationError::Kind::Message;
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

  const auto taken = turn.take_surface_and_lease(app, action_id, std::nullopt, allow_frontmost);
  if (!taken.stored) {
    if (taken.surface) calls->hide_floater(*taken.surface);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision surface = *taken.surface;
  const DeliveryOperationReceipt owned = turn.receipt();

  (void)calls->emit_surface_event(surface, ipc::event::VoiceInputStarting{surface.as_wire(), "voice",
                                                                         target.source_window, action_id,
                                                                         std::nullopt, std::nullopt, false});
  calls->show_floater(surface);

  if (!start_is_held(activation_mode, start_trigger)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=long_press_not_held "
        "stage=before_recording_start",
        action_id, target_id);
    surface_tail(*calls, surface, turn);
    co_return;
  }
  if (!shortcut_action_is_active(action_id)) {
    kVoiceFlowLog.info(
        "[Drevan] Voice shortcut start skipped: action_id={} target_id={} reason=shortcut_action_inactive "
        "stage=before_recording_start",
        action_id, target_id);
    surface_tail(*calls, surface, turn);
    co_return;
  }
  if (!owned.gate_token || !mark_shortcut_runtime_started_if_token(action_id, *owned.gate_token)) {
    surface_tail(*calls, surface, turn);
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
      auto stopping = stop_dictation(app, calls, expected, target, commit, stop_receipt);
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
  auto stopping = stop_dictation(app, std::move(calls), surface, std::move(target), commit_to_target, receipt);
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
