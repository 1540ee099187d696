// The stop of a plain dictation and the end of a session a failed stop left behind.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/dictation_stop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/ipc/events.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::voice_input {
namespace {

// The stop's lines go to the dictation flow's log target, beside its start's.
constexpr base::log::Target kDictationStopLog{"app_lib::shortcut::voice_flow"};

using delivery::DeliveryOperationReceipt;
using delivery::DeliveryTurn;
using delivery::TurnCallbacks;
using voice_surface::VoiceSurfaceRevision;

std::uint64_t stop_elapsed_ms(const base::rt::Clock& clock, std::chrono::steady_clock::time_point since) {
  const auto elapsed = clock.now() - since;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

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

boost::asio::awaitable<void> voice_stop_task(AppHandle app, VoiceSessionServices& services,
                                             std::shared_ptr<TurnCallbacks> calls,
                                             std::optional<VoiceSurfaceRevision> surface, DictationStopTarget target,
                                             bool commit_to_target, DeliveryTurn caller_turn) {
  const base::rt::Clock& clock = app.runtime().clock();
  const auto started = clock.now();
  kDictationStopLog.info("[Shortcut] Voice stop requested target_id={} source_window={} commit_to_target={}",
                         target.id, target.source_window, commit_to_target);

  // The recogniser's answer to the commit can take a round trip and the service's second
  // pass: the floater shows that the words are being processed meanwhile.
  if (surface) {
    (void)calls->emit_surface_event(*surface, ipc::event::VoiceInputProcessing{surface->as_wire(), target.source_window});
  }
  std::string window = target.source_window;
  auto stopping = services.stop(app, std::move(window), surface);
  auto stopped = co_await std::move(stopping);
  // The stop's time is taken once, when the session answered; every line below gives it.
  const std::uint64_t elapsed_ms = stop_elapsed_ms(clock, started);
  if (!stopped) {
    if (overtaken(stopped.error())) {
      kDictationStopLog.info(
          "[Shortcut] Voice stop completed after cancellation target_id={} source_window={} elapsed_ms={}", target.id,
          target.source_window, elapsed_ms);
      (void)caller_turn.hand_over();  // the cancel ended it
      co_return;
    }
    kDictationStopLog.error("[Drevan] Failed to stop voice input: {}", stopped.error().into_message());
    kDictationStopLog.info("[Shortcut] Voice stop failed target_id={} source_window={} elapsed_ms={}", target.id,
                           target.source_window, elapsed_ms);
    if (surface) co_await end_session_left_by_failed_stop(app, services, target.source_window, *surface);
    caller_turn.failed(stopped.error().into_message());
    co_return;
  }

  StoppedVoiceInput session = std::move(*stopped);
  // The stopped session gives back the turn it carried, by its receipt.
  (void)caller_turn.hand_over();
  DeliveryTurn turn{session.receipt};
  const DeliveryOperationReceipt owned = turn.receipt();
  if (!owned.surface_generation) {
    kDictationStopLog.error(
        "[Shortcut] Stopped Voice session is missing surface ownership target_id={} source_window={}", target.id,
        target.source_window);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision revision = *owned.surface_generation;
  kDictationStopLog.info("[Shortcut] Voice stop completed target_id={} source_window={} elapsed_ms={} text_chars={}",
                         target.id, target.source_window, elapsed_ms, base::text::scalar_count(session.text));
  if (surface != revision) {
    (void)calls->emit_surface_event(revision, ipc::event::VoiceInputProcessing{revision.as_wire(), target.source_window});
  }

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
      kDictationStopLog.error("[Drevan] Failed to deliver voice input: {}", delivered.error());
      calls->emit_error(revision, delivered.error());
      calls->hide_floater(revision);
      turn.failed(delivered.error());
      co_return;
    }
    VoiceFinalizeStep step{app, calls, target.source_window, revision, session.text, &turn};
    const auto final_outcome = std::move(*delivered).finalize_with(app, std::move(step));
    if (final_outcome.kind() == delivery::TextDeliveryOutcome::Kind::Discarded) {
      kDictationStopLog.info("[AgentComposer] cancelled voice delivery produced no terminal event");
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

}  // namespace

bool overtaken(const VoiceInputOperationError& error) {
  return error.kind() != VoiceInputOperationError::Kind::Message;
}

boost::asio::awaitable<std::optional<base::rt::JoinHandle<void>>> stop_dictation(
    AppHandle app, VoiceSessionServices& services, std::shared_ptr<TurnCallbacks> calls,
    std::optional<VoiceSurfaceRevision> surface, DictationStopTarget target, bool commit_to_target,
    std::optional<DeliveryOperationReceipt> receipt) {
  DeliveryTurn turn = receipt ? DeliveryTurn{*receipt} : DeliveryTurn{};
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active) {
    turn.cancelled();
    co_return std::nullopt;
  }
  auto task = voice_stop_task(app, services, std::move(calls), surface, std::move(target), commit_to_target,
                              std::move(turn));
  co_return app.runtime().spawn(std::move(task));
}

boost::asio::awaitable<std::optional<base::Result<CancelledVoiceInput>>>
cancel_session_left_by_failed_stop(AppHandle app, VoiceSessionServices& services, std::string source_window,
                                   VoiceSurfaceRevision surface) {
  auto looking = services.active_session(app);
  const auto active = co_await std::move(looking);
  if (!active || active->surface != surface) co_return std::nullopt;
  auto cancelling = services.cancel(app, std::move(source_window), surface);
  co_return co_await std::move(cancelling);
}

boost::asio::awaitable<void> end_session_left_by_failed_stop(AppHandle app, VoiceSessionServices& services,
                                                             std::string source_window, VoiceSurfaceRevision surface) {
  auto ending = cancel_session_left_by_failed_stop(app, services, source_window, surface);
  auto outcome = co_await std::move(ending);
  if (!outcome) co_return;
  auto& cancelled = *outcome;
  if (!cancelled) {
    kDictationStopLog.warn("[Shortcut] Could not end the voice session a failed stop left: {}", cancelled.error());
    co_return;
  }
  kDictationStopLog.warn("[Shortcut] Ended the voice session a failed stop left surface={} text_chars={}",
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

}  // namespace app_lib::voice_input
