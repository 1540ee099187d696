// Pipeline event handling: session updates under the manager lock, then notifications,
// marks, polish records and the auto-completion steps outside it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/pipeline_events.h"

#include <chrono>
#include <limits>
#include <utility>

#include "app_lib/activity.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/polish/runtime.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/auto_complete.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/final_text.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kPipelineEventsLog{"app_lib::voice_input::pipeline_events"};
using base::json::object_with;
using base::json::Value;
namespace ev = kivo_voice_pipeline::event;
namespace cmd = kivo_voice_pipeline::command;

std::uint64_t chars(std::string_view text) { return base::text::scalar_count(text); }

// The manager lock with the active session when it has the id (else null).
struct LockedSession {
  base::rt::AsyncMutexGuard guard;
  ActiveVoiceSession* session;
};
boost::asio::awaitable<LockedSession> lock_session(const AppHandle& app, const std::string& session_id) {
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  ActiveVoiceSession* session = slot.manager ? slot.manager->matching(session_id) : nullptr;
  co_return LockedSession{std::move(guard), session};
}

std::string rfc3339_now(const AppHandle& app) {
  const auto now = voice_clock(app).system_now();
  return base::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

std::int64_t saturated_ms(base::rt::Clock::Duration d) {
  const std::uint64_t ms = voice_latency::saturating_millis(d);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

activity::PolishInsert polish_record(const AppHandle& app, const ActivePolishPipeline& polish, std::string status,
                                     std::optional<std::string> result_text, std::optional<std::string> error) {
  activity::PolishInsert row;
  row.id = base::Uuid::new_v4().to_string();
  row.template_id = polish.context.template_id;
  row.template_name = polish.context.polish_template.name;
  if (auto info = polish::ai_voice_llm_record_info(polish.context.llm_config)) {
    row.llm_provider = info->provider;
    row.llm_model = info->model;
  }
  row.original_text = polish.asr_text;
  row.original_chars = static_cast<std::int64_t>(chars(polish.asr_text));
  row.result_chars = result_text ? static_cast<std::int64_t>(chars(*result_text)) : 0;
  row.result_text = std::move(result_text);
  row.status = std::move(status);
  row.error = std::move(error);
  row.started_at = polish.started_at;
  row.ended_at = rfc3339_now(app);
  row.duration_ms = saturated_ms(voice_clock(app).now() - polish.started);
  return row;
}

void emit_surface(const PipelineEventContext& c, const ipc::DrevanEvent& event) {
  polish::emit_polish_surface_event(c.app, c.surface_generation, event);
}

void turn_state(const PipelineEventContext& c, std::string_view state, std::uint64_t grace = 0) {
  events::emit_voice_turn_state_changed_with_grace(c.app, c.client_id, c.source_window, state, grace);
}

// True when the step completed the session (it is no longer in the manager).
boost::asio::awaitable<bool> auto_completion_step(const PipelineEventContext& c) {
  auto completion = co_await complete_auto_voice_session(c.app, c.session_id);
  if (std::holds_alternative<NotApplicable>(completion)) co_return false;
  if (auto* error = std::get_if<std::string>(&completion)) {
    events::emit_voice_error(c.app, c.surface_generation, c.client_id, c.source_window, *error);
    co_return false;
  }
  co_await finish_auto_completed_session(std::move(std::get<AutoCompletedVoiceSession>(completion)), c.app,
                                         c.client_id);
  co_return true;
}

boost::asio::awaitable<void> run_auto_completion(const PipelineEventContext& c) {
  (void)co_await auto_completion_step(c);
}

boost::asio::awaitable<void> on_partial(const PipelineEventContext& c, std::string text) {
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (locked.session && locked.session->auto_commit_task) {
      locked.session->auto_commit_task->abort();
      locked.session->auto_commit_task.reset();
    }
  }
  voice_latency::emit_mark(c.app, c.session_id, "first_asr_partial", object_with("textChars", chars(text)), true,
                           false);
  bool matched = false;
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (locked.session) {
      matched = true;
      if (!base::text::is_blank(text)) locked.session->latest_partial = text;
    }
  }
  if (matched) events::emit_voice_partial(c.app, c.surface_generation, c.client_id, c.source_window, text, "asr");
}

boost::asio::awaitable<void> on_segment_final(const PipelineEventContext& c, std::string text) {
  voice_latency::emit_mark(c.app, c.session_id, "provider_segment_final", object_with("textChars", chars(text)), false,
                           false);
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (!locked.session) co_return;
    locked.session->provider_segment_final = text;
  }
  events::emit_voice_provider_final(c.app, c.surface_generation, c.client_id, c.source_window, text);
  auto committed = co_await commit_auto_voice_session_on_provider_final(c.app, c.session_id);
  if (!committed) events::emit_voice_error(c.app, c.surface_generation, c.client_id, c.source_window, committed.error());
}

boost::asio::awaitable<void> on_turn_final(const PipelineEventContext& c, std::string text) {
  voice_latency::emit_mark(c.app, c.session_id, "asr_turn_final", object_with("textChars", chars(text)), false, false);
  auto [usable, diagnostic] = usable_asr_turn_final_text(std::move(text));
  if (!usable) {
    kPipelineEventsLog.warn("[VoiceInput] ASR turn final contained only diagnostic text session_id={} source_window={} mode={} "
              "message={}",
              c.session_id, c.source_window, c.mode, diagnostic.value_or(std::string()));
    co_await fail_pipeline_turn(c, diagnostic.value_or(std::string()), "asr_diagnostic");
    co_return;
  }
  if (diagnostic) {
    kPipelineEventsLog.warn("[VoiceInput] Stripped ASR diagnostic suffix from turn final session_id={} source_window={} mode={} "
              "diagnostic={}",
              c.session_id, c.source_window, c.mode, *diagnostic);
  }
  const std::string clean = std::move(*usable);
  const bool polish_mode = c.polish != nullptr;
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (!locked.session) co_return;
    locked.session->asr_turn_final = clean;
    if (!polish_mode) {
      locked.session->final_text = clean;
      manager_slot(c.app).notify_changed();
    }
  }
  if (polish_mode && base::text::is_blank(clean)) {
    c.polish->empty_asr = true;
    kPipelineEventsLog.info("[VoiceInput] Polish skipped empty ASR input session_id={} source_window={}", c.session_id,
              c.source_window);
    if (co_await clear_empty_auto_polish_session(c.app, c.session_id)) {
      events::emit_voice_done_with_commit(c.app, c.surface_generation, c.client_id, c.source_window, "", false);
      turn_state(c, "completed");
    }
    co_return;
  }
  if (polish_mode) c.polish->asr_text = clean;
  events::emit_voice_partial(c.app, c.surface_generation, c.client_id, c.source_window, clean, "asr");
  turn_state(c, "processing");
  if (polish_mode) {
    kPipelineEventsLog.info("[VoiceInput] Polish started session_id={} source_window={} original_chars={}", c.session_id,
              c.source_window, chars(clean));
    emit_surface(c, ipc::event::PolishStarted{c.surface_generation.as_wire()});
  } else {
    co_await run_auto_completion(c);
  }
}

void on_polish_delta(const PipelineEventContext& c, const std::string& delta) {
  std::string shown = delta;
  if (c.polish) {
    if (c.polish->empty_asr) {
      kPipelineEventsLog.debug("[VoiceInput] Ignoring polish delta after empty ASR session_id={} source_window={}", c.session_id,
                 c.source_window);
      return;
    }
    c.polish->polished_text += delta;
    ++c.polish->delta_count;
    kPipelineEventsLog.info("[VoiceInput] Polish delta session_id={} source_window={} delta_index={} delta_chars={} total_chars={}",
              c.session_id, c.source_window, c.polish->delta_count, chars(delta), chars(c.polish->polished_text));
    shown = c.polish->polished_text;
  } else {
    kPipelineEventsLog.info("[VoiceInput] Polish delta session_id={} source_window={} delta_chars={}", c.session_id, c.source_window,
              chars(delta));
  }
  emit_surface(c, ipc::event::PolishDelta{c.surface_generation.as_wire(), delta});
  events::emit_voice_partial(c.app, c.surface_generation, c.client_id, c.source_window, shown, "polish");
  turn_state(c, "processing");
}

boost::asio::awaitable<void> on_polish_done(const PipelineEventContext& c, std::string text) {
  if (c.polish && c.polish->empty_asr) {
    kPipelineEventsLog.debug("[VoiceInput] Ignoring polish done after empty ASR session_id={} source_window={}", c.session_id,
               c.source_window);
    co_return;
  }
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (!locked.session) co_return;
  }
  kPipelineEventsLog.info("[VoiceInput] Polish done session_id={} source_window={} delta_count={} result_chars={}", c.session_id,
            c.source_window, c.polish ? c.polish->delta_count : 0, chars(text));
  if (c.polish) {
    c.polish->polished_text = text;
    auto stored = co_await activity::insert_polish(c.app, polish_record(c.app, *c.polish, "done", text, std::nullopt));
    if (!stored) kPipelineEventsLog.warn("[Polish] Failed to persist pipeline polish record session_id={}: {}", c.session_id, stored.error());
  }
  if (!co_await owns_pipeline_event(c.app, c.session_id, c.surface_generation)) co_return;
  voice_latency::emit_mark(c.app, c.session_id, "polish_done", object_with("resultChars", chars(text)), false, true);
  emit_surface(c, ipc::event::PolishDone{c.surface_generation.as_wire(), text});
  events::emit_voice_partial(c.app, c.surface_generation, c.client_id, c.source_window, text, "polish");
  // The final text last: a stop waiting for it takes the session away as soon as it sees
  // it, and the events above must be out by then.
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (!locked.session) co_return;
    locked.session->final_text = text;
    manager_slot(c.app).notify_changed();
  }
  co_await run_auto_completion(c);
}

boost::asio::awaitable<void> on_turn_ended(const PipelineEventContext& c, kivo_voice_pipeline::TurnOutcome outcome) {
  bool empty_turn = false;
  {
    auto locked = co_await lock_session(c.app, c.session_id);
    if (ActiveVoiceSession* s = locked.session;
        s && !s->final_text && !s->provider_segment_final && !s->latest_partial) {
      s->asr_turn_final = std::string();
      s->final_text = std::string();
      empty_turn = true;
      manager_slot(c.app).notify_changed();
    }
  }
  if (!c.polish) {
    if (!co_await auto_completion_step(c)) turn_state(c, "completed");
    co_return;
  }
  if (outcome != kivo_voice_pipeline::TurnOutcome::Completed) co_return;
  if (empty_turn && co_await clear_empty_auto_polish_session(c.app, c.session_id)) {
    events::emit_voice_done_with_commit(c.app, c.surface_generation, c.client_id, c.source_window, "", false);
  }
  turn_state(c, "completed");
}

boost::asio::awaitable<void> on_grace(const PipelineEventContext& c, std::uint64_t grace_ms) {
  voice_latency::emit_mark(c.app, c.session_id, "endpoint_grace_started", object_with("graceMs", grace_ms), false,
                           false);
  turn_state(c, "endpoint_grace", grace_ms);
  co_await schedule_endpoint_auto_commit(c.app, c.session_id, grace_ms);
}

// The text a failed turn recognised before it failed, in its longest faithful form: the
// transcript a polish turn handed to polish, else the turn final, else the latest partial
// when it extends the segment finals (while a turn is open the partial holds the whole
// turn, the segment final only its finished sentences), else the segment finals; without
// diagnostics.
std::string kept_turn_text(const PipelineEventContext& c, const ActiveVoiceSession& session) {
  if (c.polish && !base::text::is_blank(c.polish->asr_text)) return c.polish->asr_text;
  if (session.asr_turn_final) {
    std::string turn = sanitize_final_text(*session.asr_turn_final).text;
    if (!base::text::is_blank(turn)) return turn;
  }
  std::string segment = sanitize_final_text(session.provider_segment_final.value_or(std::string())).text;
  std::string partial = sanitize_final_text(session.latest_partial.value_or(std::string())).text;
  const std::string_view finished = base::text::trim(segment);
  const std::string_view whole = base::text::trim(partial);
  if (!whole.empty() && whole.starts_with(finished)) return partial;
  return segment;
}

}  // namespace

ActivePolishPipeline ActivePolishPipeline::create(const AppHandle& app, PreparedPolishContext context) {
  ActivePolishPipeline out{std::move(context)};
  out.started_at = rfc3339_now(app);
  out.started = voice_clock(app).now();
  return out;
}

boost::asio::awaitable<bool> owns_pipeline_event(AppHandle app, std::string session_id,
                                                 VoiceSurfaceRevision generation) {
  auto locked = co_await lock_session(app, session_id);
  co_return locked.session != nullptr && locked.session->surface_generation == generation;
}

std::pair<std::optional<std::string>, std::optional<std::string>> usable_asr_turn_final_text(std::string text) {
  auto clean = sanitize_final_text(std::move(text));
  if (!base::text::is_blank(clean.text)) return {std::move(clean.text), std::move(clean.diagnostic)};
  if (!clean.diagnostic) return {std::move(clean.text), std::nullopt};
  return {std::nullopt, std::move(clean.diagnostic)};
}

boost::asio::awaitable<void> handle_pipeline_event(PipelineEventContext context,
                                                   kivo_voice_pipeline::PipelineEvent event) {
  const PipelineEventContext& c = context;
  // A refused token is the account's news whether or not the session still owns the event.
  if (c.account_token) {
    if (const auto* error = std::get_if<ev::Error>(&event)) {
      cloud_voice::note_cloud_voice_error(c.app, *c.account_token, error->message);
    } else if (const auto* final_text = std::get_if<ev::AsrTurnFinal>(&event)) {
      cloud_voice::note_cloud_voice_error(c.app, *c.account_token, final_text->text);
    }
  }
  if (!co_await owns_pipeline_event(c.app, c.session_id, c.surface_generation)) {
    kPipelineEventsLog.debug("[VoiceInput] Discarding pipeline event without active operation ownership session_id={} "
               "surface_generation={}",
               c.session_id, c.surface_generation.as_wire());
    co_return;
  }
  if (std::holds_alternative<ev::TurnStarted>(event)) {
    turn_state(c, "listening");
    events::emit_voice_started(c.app, c.surface_generation, c.client_id, c.source_window, c.mode,
                               c.keyword_activation ? "kws" : "ptt", c.remote_audio);
  } else if (auto* grace = std::get_if<ev::EndpointGraceStarted>(&event)) {
    co_await on_grace(c, grace->grace_ms);
  } else if (auto* partial = std::get_if<ev::AsrPartial>(&event)) {
    co_await on_partial(c, std::move(partial->text));
  } else if (auto* segment = std::get_if<ev::AsrSegmentFinal>(&event)) {
    co_await on_segment_final(c, std::move(segment->text));
  } else if (auto* final_text = std::get_if<ev::AsrTurnFinal>(&event)) {
    co_await on_turn_final(c, std::move(final_text->text));
  } else if (auto* delta = std::get_if<ev::PolishDelta>(&event)) {
    on_polish_delta(c, delta->delta);
  } else if (auto* done = std::get_if<ev::PolishDone>(&event)) {
    co_await on_polish_done(c, std::move(done->text));
  } else if (auto* ended = std::get_if<ev::TurnEnded>(&event)) {
    co_await on_turn_ended(c, ended->outcome);
  } else if (auto* timing = std::get_if<ev::TurnTiming>(&event)) {
    if (timing->stage == kivo_voice_pipeline::TurnStage::FirstInputAudio) {
      voice_latency::emit_mark(c.app, c.session_id, "first_input_audio", std::nullopt, true, false);
    } else if (timing->stage == kivo_voice_pipeline::TurnStage::FirstPolishDelta) {
      voice_latency::emit_mark(c.app, c.session_id, "polish_first_delta", std::nullopt, true, false);
    }
  } else if (auto* error = std::get_if<ev::Error>(&event)) {
    co_await fail_pipeline_turn(c, std::move(error->message), "pipeline_error");
  }
}

boost::asio::awaitable<void> fail_pipeline_turn(PipelineEventContext context, std::string message,
                                                std::string reason) {
  const PipelineEventContext& c = context;
  auto& slot = manager_slot(c.app);
  std::optional<ActiveVoiceSession> taken;
  {
    // The error is recorded and the session taken out under one lock: a stop waiting on
    // the session finds the failure record, never a session that vanished without one.
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* session = slot.manager ? slot.manager->matching(c.session_id) : nullptr;
    if (session == nullptr) co_return;
    session->error = message;
    taken.emplace(slot.take_active());
    slot.manager->failed_turn = FailedVoiceTurn{c.session_id, message, false};
  }
  const bool auto_complete = taken->auto_complete;
  if (c.polish) {
    auto stored =
        co_await activity::insert_polish(c.app, polish_record(c.app, *c.polish, "error", std::nullopt, message));
    if (!stored) {
      kPipelineEventsLog.warn("[Polish] Failed to persist pipeline polish error record session_id={}: {}", c.session_id,
                stored.error());
    }
  }
  DeliveryOperationReceipt owned = taken->receipt;
  owned.surface_generation = taken->surface_generation;
  auto [lease, receipt] = delivery::take_active_delivery_target_lease(owned);
  // What was recognised before the failure is not thrown away, nor sent on its own: it is
  // staged as a result that could not be delivered, kept for copying, with the error. A
  // client's session is the client's: its failure goes to that client ("voice.error"
  // below), not onto the user's floater and clipboard.
  const std::string kept = kept_turn_text(c, *taken);
  if (taken->client_id && !base::text::is_blank(kept)) {
    kPipelineEventsLog.info("[VoiceInput] Failed turn of client {} left to the client session_id={} text_chars={}",
                            *taken->client_id, c.session_id, chars(kept));
  } else if (!base::text::is_blank(kept)) {
    kPipelineEventsLog.warn("[VoiceInput] Failed turn keeps its recognised text session_id={} text_chars={}",
                            c.session_id, chars(kept));
    delivery::StagingRequest request;
    request.source_text = kept;
    request.text = kept;
    if (taken->polish_context) request.template_id = taken->polish_context->template_id;
    request.source_window = taken->source_window;
    if (lease) {
      request.delivery_profile = lease->delivery_profile;
      request.focused_app = lease->focused_app;
      request.session_lease = lease->session_lease;
      request.allow_frontmost = lease->allow_frontmost;
    }
    request.emit_pending_event = true;
    request.copy_to_clipboard = true;
    request.state = delivery::PendingDeliveryState::DeliveryFailed;
    (void)result_delivery(c.app).stage_pending_delivery(c.app, std::move(request), receipt);
  }
  // The lease is dropped; the gate and the lease slot are released with the receipt the
  // take answered (a staged result released them already).
  lease.reset();
  delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.failed(message);
  if (taken->command_sender) {
    // Never a waiting send: this runs on the pipeline's event pump, the queue's only
    // reader. A full queue still ends the pipeline when its last sender is dropped.
    if (auto sent = taken->command_sender->try_send(cmd::Shutdown{}); !sent && sent.error().is_full()) {
      kPipelineEventsLog.warn("[VoiceInput] Pipeline command queue full; shutdown left to its closing session_id={}",
                              c.session_id);
    }
  }
  taken.reset();
  kPipelineEventsLog.info("[VoiceInput] Cleared failed voice session session_id={} source_window={} mode={} auto_complete={} "
            "reason={}",
            c.session_id, c.source_window, c.mode, auto_complete, reason);
  // The trace ends here, whether or not a stop waits on the session.
  voice_latency::emit_mark(c.app, c.session_id, c.polish ? "polish_error" : "voice_error",
                           object_with("message", message), false, true);
  if (c.polish) emit_surface(c, ipc::event::PolishError{c.surface_generation.as_wire(), message});
  events::emit_voice_error(c.app, c.surface_generation, c.client_id, c.source_window, message);
  auto guard = co_await slot.mutex.lock();
  if (FailedVoiceTurn* failed = slot.manager ? slot.manager->failed(c.session_id) : nullptr) {
    failed->settled = true;
    slot.notify_changed();
  }
}

}  // namespace app_lib::voice_input
