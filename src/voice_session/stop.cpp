// Stopping and cancelling a voice session, and the shortcut polish flow's commit.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/stop.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "app_lib/delivery/turn.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/final_text.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/select.h"
#include "base/runtime/watch.h"
#include "base/text.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kStopLog{"app_lib::voice_input::session"};
using base::json::Value;
using kivo_voice_pipeline::PipelineCommand;
namespace cmd = kivo_voice_pipeline::command;

constexpr std::string_view kClosedQueue = "channel closed";

Value single_member_object(std::string_view key, Value value) {
  Value out = Value::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// The machine's clock for a stop called without an application.
base::rt::Clock& machine_clock() {
  static base::rt::RealClock clock;
  return clock;
}

void mark(const std::optional<AppHandle>& app, std::string_view session_id, std::string_view stage, Value detail,
          bool first_only, bool finishing) {
  if (app) voice_latency::emit_mark(*app, session_id, stage, std::move(detail), first_only, finishing);
}

// Finds the session the caller addresses; the manager lock is held by the caller.
std::expected<ActiveVoiceSession*, VoiceInputOperationError> select_session(
    VoiceInputManagerSlot& slot, const std::optional<std::string>& client_id, std::string_view source_window,
    std::optional<VoiceSurfaceRevision> expected, bool for_stop) {
  if (!slot.manager) return std::unexpected(VoiceInputOperationError("Voice engine not initialized"));
  if (!slot.manager->active) {
    if (for_stop && expected) return std::unexpected(VoiceInputOperationError::cancelled());
    return std::unexpected(VoiceInputOperationError("Not recording"));
  }
  ActiveVoiceSession& session = *slot.manager->active;
  if (client_id) {
    if (session.client_id != client_id) {
      return std::unexpected(VoiceInputOperationError("No active voice session for client"));
    }
  } else if (session.source_window != source_window) {
    return std::unexpected(
        VoiceInputOperationError(fmt::format("No active voice session for source_window: {}", source_window)));
  }
  if (auto matches = validate_expected_surface_revision(session.surface_generation, expected); !matches) {
    if (for_stop) return std::unexpected(VoiceInputOperationError::superseded());
    return std::unexpected(VoiceInputOperationError(matches.error()));
  }
  return &session;
}

// What a stop copies out of the session at selection.
struct StopSelection {
  std::string session_id;
  std::optional<PipelineCommandSender> sender;
  bool polish_mode = false;
  std::optional<delivery::DeliveryProfileContext> delivery_profile;
  std::optional<delivery::FocusedAppProfileContext> focused_app;
};

// What the wait captured.
struct StopCapture {
  std::string final_text;
  std::optional<std::string> error;
  std::optional<std::string> latest_partial;
  std::optional<std::string> provider_segment_final;
  // The pipeline's failure handling ended the session and released what it held.
  bool failed_elsewhere = false;
  // A client interrupted the turn while the stop waited: there is nothing to deliver.
  bool interrupted = false;
};

// Takes the session with `session_id` out of the slot (locking it), or none.
boost::asio::awaitable<std::optional<ActiveVoiceSession>> remove_session(VoiceInputManagerSlot& slot,
                                                                         const std::string& session_id) {
  auto guard = co_await slot.mutex.lock();
  if (!slot.manager || slot.manager->matching(session_id) == nullptr) co_return std::nullopt;
  co_return std::optional<ActiveVoiceSession>(slot.take_active());
}

// Whether the slot still holds the session with `session_id` (locking it).
boost::asio::awaitable<bool> still_registered(VoiceInputManagerSlot& slot, const std::string& session_id) {
  auto guard = co_await slot.mutex.lock();
  co_return slot.manager && slot.manager->matching(session_id) != nullptr;
}

// The session's receipt with its surface generation, as the lease operations expect it.
DeliveryOperationReceipt receipt_of(const ActiveVoiceSession& session) {
  DeliveryOperationReceipt receipt = session.receipt;
  receipt.surface_generation = session.surface_generation;
  return receipt;
}

// Waits for the slot to report a change or for one poll pause, whichever comes first.
boost::asio::awaitable<void> next_look(base::rt::Clock& clock, base::rt::WatchReceiver<std::uint64_t>& changes) {
  (void)co_await base::rt::select(changes, base::rt::after(clock, kStopPollPause));
}

// Looks at the session until it records a final text or an error, ends, or its pipeline
// closes. Each wait runs with the lock released, so the pipeline's events are handled
// meanwhile; the slot's change reports wake it at once, the poll pause bounds it, and
// the next pass looks at the session afresh.
boost::asio::awaitable<StopCapture> wait_for_turn_result(VoiceInputManagerSlot& slot, const StopSelection& selection,
                                                         base::rt::Clock& clock) {
  StopCapture capture;
  // Taken before the first look: a change told after any look wakes the wait after it.
  base::rt::WatchReceiver<std::uint64_t> changes = slot.watch_changes();
  for (;;) {
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* session = slot.manager ? slot.manager->matching(selection.session_id) : nullptr;
    if (session == nullptr) {
      // A failure took the session out: its error is the answer once its handling is done.
      FailedVoiceTurn* failed = slot.manager ? slot.manager->failed(selection.session_id) : nullptr;
      if (failed == nullptr) break;
      if (failed->settled) {
        capture.error = failed->error;
        capture.failed_elsewhere = true;
        break;
      }
      guard.unlock();
      co_await next_look(clock, changes);
      continue;
    }
    if (session->interrupted) {
      capture.interrupted = true;
      break;
    }
    if (session->error) {
      capture.error = session->error;
      break;
    }
    capture.latest_partial = session->latest_partial;
    capture.provider_segment_final = session->provider_segment_final;
    if (session->final_text) {
      capture.final_text = *session->final_text;
      break;
    }
    if (!selection.sender || selection.sender->is_closed()) break;
    guard.unlock();
    co_await next_look(clock, changes);
  }
  co_return capture;
}

}  // namespace

// A session whose turn a client interrupted has nothing left to commit: it ends as a
// cancel does (its lease and gate released, its pipeline shut down, its trace ended).
boost::asio::awaitable<void> end_interrupted_session(const std::optional<AppHandle>& app, ActiveVoiceSession session) {
  delivery::DeliveryTurn{delivery::take_active_delivery_target_lease(receipt_of(session)).second,
                         delivery::TurnAffixes::Left}
      .cancelled();
  if (session.command_sender) {
    PipelineCommand shutdown(cmd::Shutdown{});
    (void)co_await session.command_sender->send(std::move(shutdown));  // a closed queue is fine
  }
  if (app) voice_latency::emit_mark(*app, session.session_id, "voice_cancelled", std::nullopt, false, true);
  kStopLog.info("[VoiceInput] Stop ended an interrupted session session_id={} source_window={}", session.session_id,
                session.source_window);
}

std::string_view debug_name(VoiceStopReason reason) noexcept {
  switch (reason) {
    case VoiceStopReason::PttRelease:
      return "PttRelease";
    case VoiceStopReason::VadSilence:
      return "VadSilence";
    case VoiceStopReason::Cancel:
      return "Cancel";
    case VoiceStopReason::Interrupt:
      return "Interrupt";
  }
  return "PttRelease";
}

boost::asio::awaitable<StopResult> stop_voice_input_core_with_metadata(
    VoiceInputManagerSlot& manager, std::optional<AppHandle> app, std::optional<std::string> client_id,
    std::string source_window, std::optional<VoiceSurfaceRevision> expected_surface_generation,
    VoiceStopReason reason) {
  StopSelection selection;
  std::optional<ActiveVoiceSession> interrupted;
  {
    auto guard = co_await manager.mutex.lock();
    auto selected = select_session(manager, client_id, source_window, expected_surface_generation, true);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    ActiveVoiceSession& session = **selected;
    session.cancel_flag->store(true, std::memory_order_release);
    if (session.interrupted) {
      interrupted.emplace(manager.take_active());
    } else {
      session.commit_requested = true;
      selection.session_id = session.session_id;
      selection.sender = session.command_sender;
      selection.polish_mode = session.polish_context.has_value();
      if (session.polish_context) {
        selection.delivery_profile = session.polish_context->delivery_profile;
        selection.focused_app = session.polish_context->focused_app;
      }
    }
  }
  if (interrupted) {
    co_await end_interrupted_session(app, std::move(*interrupted));
    co_return std::unexpected(VoiceInputOperationError("Not recording"));
  }
  const std::string& session_id = selection.session_id;

  if (selection.sender) {
    PipelineCommand commit(cmd::Commit{});
    auto sent = co_await selection.sender->send(std::move(commit));
    if (!sent) {
      // A cancel that took the session after the selection shut its pipeline down, which
      // closed the queue: the stop lost to that cancel.
      if (!co_await still_registered(manager, session_id)) {
        co_return std::unexpected(VoiceInputOperationError::cancelled());
      }
      // The session stays registered, commit-requested and cancelled, with its key press
      // and lease slot: a cancel (or the shortcut admission's clearing of a finished
      // session) ends it.
      kStopLog.warn("[VoiceInput] Stop could not commit session={}: {}", session_id, kClosedQueue);
      co_return std::unexpected(VoiceInputOperationError(fmt::format("Failed to stop voice turn: {}", kClosedQueue)));
    }
    mark(app, session_id, "commit_requested", single_member_object("reason", std::string(debug_name(reason))), true, false);
  }

  std::shared_ptr<base::rt::Clock> options_clock;
  if (app) {
    if (auto options = app->try_state<VoiceStopOptions>()) options_clock = options->clock;
  }
  base::rt::Clock& clock = options_clock ? *options_clock : app ? voice_clock(*app) : machine_clock();
  StopCapture capture = co_await wait_for_turn_result(manager, selection, clock);
  if (capture.failed_elsewhere) {
    // The failure's handling already recorded its mark and released the gate and lease.
    co_return std::unexpected(VoiceInputOperationError(std::move(*capture.error)));
  }
  if (capture.interrupted) {
    // The interrupt ended the turn it was committing; the stop ends the session as it
    // would one interrupted before it came.
    if (auto taken = co_await remove_session(manager, session_id)) {
      co_await end_interrupted_session(app, std::move(*taken));
    }
    co_return std::unexpected(VoiceInputOperationError::cancelled());
  }

  std::string recognized;
  {
    auto guard = co_await manager.mutex.lock();
    ActiveVoiceSession* session = manager.manager ? manager.manager->matching(session_id) : nullptr;
    if (session && session->asr_turn_final) {
      recognized = *session->asr_turn_final;
    } else if (session && session->provider_segment_final) {
      recognized = *session->provider_segment_final;
    } else if (session && session->latest_partial) {
      recognized = *session->latest_partial;
    } else {
      recognized = capture.final_text;
    }
  }

  std::optional<std::string> segment_fallback = selection.polish_mode ? std::nullopt : capture.provider_segment_final;
  std::optional<std::string> partial_fallback = selection.polish_mode ? std::nullopt : capture.latest_partial;
  auto chosen = select_deliverable_final_text(capture.final_text, std::move(segment_fallback),
                                              std::move(partial_fallback));
  if (chosen.used_provider_segment_final) {
    kStopLog.warn("[VoiceInput] Using provider segment final fallback for stopped session={}", session_id);
  }
  if (chosen.used_latest_partial) {
    kStopLog.warn("[VoiceInput] Using latest partial fallback for stopped session={}", session_id);
  }
  SanitizedFinalText clean = sanitize_final_text(std::move(chosen.text));
  if (clean.diagnostic) {
    kStopLog.warn("[VoiceInput] ASR diagnostic removed from final text session={} diagnostic={}", session_id,
              *clean.diagnostic);
  }
  std::string clean_recognized = sanitize_final_text(std::move(recognized)).text;

  StoppedVoiceInput stopped;
  stopped.text = std::move(clean.text);
  stopped.asr_text =
      selection.polish_mode || !base::text::is_blank(clean_recognized) ? std::move(clean_recognized) : stopped.text;

  auto taken = co_await remove_session(manager, session_id);
  if (!taken) co_return std::unexpected(VoiceInputOperationError::cancelled());
  const DeliveryOperationReceipt receipt = receipt_of(*taken);
  stopped.surface_revision = taken->surface_generation;
  taken.reset();  // drops the session's sender and timer handle

  auto [lease, updated] = delivery::take_active_delivery_target_lease(receipt);
  updated.surface_generation = receipt.surface_generation;
  // The session's own stop leaves the affixes to the action that holds them.
  delivery::DeliveryTurn turn{updated, delivery::TurnAffixes::Left};

  if (capture.error) {
    mark(app, session_id, selection.polish_mode ? "polish_error" : "voice_error",
         single_member_object("message", *capture.error), false, true);
    turn.failed(*capture.error);
    co_return std::unexpected(VoiceInputOperationError(std::move(*capture.error)));
  }
  if (base::text::is_blank(stopped.text) && clean.diagnostic) {
    kStopLog.warn("[VoiceInput] ASR diagnostic produced no deliverable final text session={} diagnostic={}", session_id,
              *clean.diagnostic);
    if (!selection.polish_mode) {
      mark(app, session_id, "voice_error", single_member_object("message", *clean.diagnostic), false, true);
    }
    turn.failed(*clean.diagnostic);
    co_return std::unexpected(VoiceInputOperationError(std::move(*clean.diagnostic)));
  }
  if (base::text::is_blank(stopped.text)) {
    kStopLog.warn("[VoiceInput] ASR final text empty after commit session={} reason={}", session_id, debug_name(reason));
  }
  if (!selection.polish_mode) {
    mark(app, session_id, "voice_done",
         single_member_object("textChars", static_cast<std::uint64_t>(base::text::scalar_count(stopped.text))), false, true);
  }
  // The text is the user's dictation: its length at info, the text itself only at debug.
  kStopLog.info("[VoiceInput] Recording stopped, text: {} chars", base::text::scalar_count(stopped.text));
  kStopLog.debug("[VoiceInput] Recording stopped, text: {}", stopped.text);

  stopped.receipt = turn.hand_over();  // the stopped turn goes on to the caller
  stopped.delivery_profile = std::move(selection.delivery_profile);
  stopped.focused_app = std::move(selection.focused_app);
  stopped.delivery_target_lease = std::move(lease);
  stopped.pipeline_handle = std::move(selection.sender);
  co_return stopped;
}

boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel_voice_input_core_with_metadata(
    VoiceInputManagerSlot& manager, std::optional<std::string> client_id, std::string source_window,
    std::optional<VoiceSurfaceRevision> expected_surface_generation) {
  std::optional<PipelineCommandSender> sender;
  std::optional<VoiceSurfaceRevision> surface;
  DeliveryOperationReceipt receipt;
  std::string text;
  std::string session_id;
  {
    auto guard = co_await manager.mutex.lock();
    auto selected = select_session(manager, client_id, source_window, expected_surface_generation, false);
    if (!selected) co_return std::unexpected(selected.error().into_message());
    (*selected)->cancel_flag->store(true, std::memory_order_release);
    ActiveVoiceSession session = manager.take_active();
    sender = std::move(session.command_sender);
    surface = session.surface_generation;
    receipt = receipt_of(session);
    text = session.final_text ? *session.final_text : session.provider_segment_final.value_or(std::string());
    session_id = session.session_id;
  }
  if (!surface) {
    sender.reset();
    co_return std::unexpected(std::string("Voice input session is missing surface ownership"));
  }
  delivery::DeliveryTurn{delivery::take_active_delivery_target_lease(receipt).second, delivery::TurnAffixes::Left}
      .cancelled();
  if (sender) {
    PipelineCommand cancel_turn(cmd::Cancel{0});
    (void)co_await sender->send(std::move(cancel_turn));
    PipelineCommand shutdown(cmd::Shutdown{});
    (void)co_await sender->send(std::move(shutdown));
    sender.reset();
  }
  kStopLog.info("[VoiceInput] Recording cancelled source_window={}", source_window);
  co_return CancelledVoiceInput{std::move(text), *surface, std::move(session_id)};
}

void finish_cancelled_trace(const AppHandle& app, const CancelledVoiceInput& cancelled) {
  voice_latency::emit_mark(app, cancelled.session_id, "voice_cancelled", std::nullopt, false, true);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, VoiceInputOperationError>>
commit_auto_polish_input_internal(AppHandle app, VoiceInputManagerSlot& manager, std::string source_window,
                                  std::optional<VoiceSurfaceRevision> expected_surface_generation) {
  std::string session_id;
  std::optional<PipelineCommandSender> sender;
  {
    auto guard = co_await manager.mutex.lock();
    if (!manager.manager) co_return std::unexpected(VoiceInputOperationError("Voice engine not initialized"));
    if (!manager.manager->active) co_return std::unexpected(VoiceInputOperationError::cancelled());
    ActiveVoiceSession& session = *manager.manager->active;
    if (session.source_window != source_window) {
      co_return std::unexpected(
          VoiceInputOperationError(fmt::format("No active voice session for source_window: {}", source_window)));
    }
    if (!validate_expected_surface_revision(session.surface_generation, expected_surface_generation)) {
      co_return std::unexpected(VoiceInputOperationError::superseded());
    }
    if (!session.polish_context) co_return std::optional<std::string>{};
    session.commit_requested = true;
    // From this commit on nobody waits for the turn: the pipeline's polish result (or its
    // empty turn, or its failure) completes the session, as for an endpoint-managed one,
    // and the template becomes the pending result's confirmation. Marked here and not at
    // the start, so a segment final during the hold commits nothing early.
    session.auto_complete = true;
    if (!session.confirmation_text) session.confirmation_text = session.polish_context->template_id;
    session_id = session.session_id;
    sender = session.command_sender;
  }
  if (sender) {
    PipelineCommand commit(cmd::Commit{});
    auto sent = co_await sender->send(std::move(commit));
    if (!sent) {
      co_return std::unexpected(VoiceInputOperationError(fmt::format("Failed to stop voice turn: {}", kClosedQueue)));
    }
    voice_latency::emit_mark(app, session_id, "commit_requested", single_member_object("reason", "PttRelease"), true, false);
  }
  co_return std::optional<std::string>(std::move(session_id));
}

}  // namespace app_lib::voice_input
