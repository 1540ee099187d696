// Endpoint auto-completion: grace timer, the one automatic commit, completion, finishing;
// taking failed sessions out and typing by simulated input.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/auto_complete.h"

#include <chrono>
#include <limits>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/polish/runtime.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/final_text.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/text.h"
#include "profile_bridge.h"

namespace app_lib::voice_input {
namespace {

constexpr base::log::Target kAutoCompleteLog{"app_lib::voice_input::auto_complete"};
using base::json::object_with;
using base::json::Value;
using kivo_voice_pipeline::PipelineCommand;
namespace cmd = kivo_voice_pipeline::command;


Value text_chars_detail(std::string_view text) {
  return object_with("textChars", static_cast<std::uint64_t>(base::text::scalar_count(text)));
}

// The clock's deadline `delay_ms` from now, saturating at the clock's end of time.
base::rt::Clock::TimePoint deadline_after(base::rt::Clock& clock, std::uint64_t delay_ms) {
  using D = base::rt::Clock::Duration;
  const auto now = clock.now();
  const auto room = base::rt::Clock::TimePoint::max() - now;
  const auto room_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(room).count());
  if (delay_ms >= room_ms) return base::rt::Clock::TimePoint::max();
  return now + std::chrono::duration_cast<D>(std::chrono::milliseconds(static_cast<std::int64_t>(delay_ms)));
}

// Sleeps until `deadline` (fixed when the grace event was handled, so the delay counts from
// it), then commits.
boost::asio::awaitable<void> auto_commit_timer(AppHandle app, std::string session_id,
                                               base::rt::Clock::TimePoint deadline) {
  co_await base::rt::sleep_until(voice_clock(app), deadline);
  auto committed = co_await commit_auto_voice_session_on_provider_final(app, session_id);
  if (!committed) {
    kAutoCompleteLog.warn("[VoiceInput] Endpoint-triggered auto commit failed session={}: {}", session_id, committed.error());
  }
}

struct FinishTarget {
  AppHandle app;
  VoiceSurfaceRevision generation;
  std::optional<std::string> client;
  std::string source_window;
  std::string session_id;
};

void send_completed(const FinishTarget& t) {
  events::emit_voice_turn_state_changed_with_grace(t.app, t.client, t.source_window, "completed", 0);
}
void send_error(const FinishTarget& t, std::string_view message) {
  events::emit_voice_error(t.app, t.generation, t.client, t.source_window, message);
  send_completed(t);
}

// Built outside the coroutines that use them (captured coroutine parameters are
// destroyed twice by g++ 12).
std::function<void(bool)> confirmation_step(FinishTarget target, std::string text) {
  return [target = std::move(target), text = std::move(text)](bool committed) {
    events::emit_voice_done_with_commit(target.app, target.generation, target.client, target.source_window, text,
                                        committed);
    send_completed(target);
  };
}
std::function<void(bool)> direct_step(FinishTarget target, std::string text) {
  return [target = std::move(target), text = std::move(text)](bool committed) {
    events::emit_voice_done_with_commit(target.app, target.generation, target.client, target.source_window, text,
                                        committed);
    voice_latency::emit_mark(target.app, target.session_id, "voice_done", text_chars_detail(text), false, true);
    send_completed(target);
  };
}

}  // namespace

std::uint64_t auto_commit_delay_ms(std::uint64_t grace_ms) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return grace_ms > kMax - 200 ? kMax : grace_ms + 200;
}

boost::asio::awaitable<void> schedule_endpoint_auto_commit(AppHandle app, std::string session_id,
                                                           std::uint64_t grace_ms) {
  auto& slot = manager_slot(app);
  {
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* session = slot.manager ? slot.manager->matching(session_id) : nullptr;
    if (session == nullptr || !session->auto_complete || session->commit_requested) co_return;
    if (session->auto_commit_task) {
      session->auto_commit_task->abort();
      session->auto_commit_task.reset();
    }
  }
  const auto deadline = deadline_after(voice_clock(app), auto_commit_delay_ms(grace_ms));
  TaskAbortHandle timer(app.runtime().spawn(auto_commit_timer(app, session_id, deadline)));
  auto guard = co_await slot.mutex.lock();
  if (ActiveVoiceSession* session = slot.manager ? slot.manager->matching(session_id) : nullptr) {
    session->auto_commit_task.reset();
    session->auto_commit_task.emplace(std::move(timer));
  }
}

boost::asio::awaitable<base::Status> commit_auto_voice_session_on_provider_final(AppHandle app,
                                                                                 std::string session_id) {
  auto& slot = manager_slot(app);
  std::optional<PipelineCommandSender> sender;
  {
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* session = slot.manager ? slot.manager->matching(session_id) : nullptr;
    if (session == nullptr || !session->auto_complete || session->commit_requested) co_return base::Status{};
    session->commit_requested = true;
    sender = session->command_sender;
  }
  if (!sender) co_return base::Status{};
  // Never a waiting send: this runs on the pipeline's event pump, the queue's only reader.
  auto sent = sender->try_send(PipelineCommand(cmd::Commit{}));
  if (!sent) {
    const bool full = sent.error().is_full();
    if (full) {
      // Not committed: a later segment final or endpoint grace may commit it.
      auto guard = co_await slot.mutex.lock();
      if (ActiveVoiceSession* session = slot.manager ? slot.manager->matching(session_id) : nullptr) {
        session->commit_requested = false;
      }
    }
    co_return base::fail("Failed to commit endpoint-managed voice turn", full ? "queue full" : "channel closed");
  }
  voice_latency::emit_mark(app, session_id, "commit_requested", object_with("reason", "provider_segment_final"), true,
                           false);
  co_return base::Status{};
}

boost::asio::awaitable<AutoCompletion> complete_auto_voice_session(AppHandle app, std::string session_id) {
  auto& slot = manager_slot(app);
  AutoCompletedVoiceSession done;
  std::optional<std::string> diagnostic;
  {
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* found = slot.manager ? slot.manager->matching(session_id) : nullptr;
    if (found == nullptr || !found->auto_complete) co_return NotApplicable{};
    ActiveVoiceSession session = slot.take_active();

    // A polish turn's answer is the model's alone: a blank one is no result, never the
    // raw recognition standing in for it.
    const bool polish_turn = session.polish_context.has_value();
    const bool offer_partial = !polish_turn && !session.confirmation_text;
    auto chosen = select_deliverable_final_text(session.final_text.value_or(std::string()),
                                                polish_turn ? std::nullopt : session.provider_segment_final,
                                                offer_partial ? session.latest_partial : std::nullopt);
    if (chosen.used_provider_segment_final) {
      kAutoCompleteLog.warn("[VoiceInput] Using provider segment final fallback for auto-complete session={}", session_id);
    }
    if (chosen.used_latest_partial) {
      kAutoCompleteLog.warn("[VoiceInput] Using latest partial fallback for auto-complete session={}", session_id);
    }
    auto clean = sanitize_final_text(std::move(chosen.text));
    diagnostic = clean.diagnostic;
    std::string recognized = session.asr_turn_final       ? *session.asr_turn_final
                             : session.provider_segment_final ? *session.provider_segment_final
                             : session.latest_partial     ? *session.latest_partial
                                                          : std::string();
    std::string clean_recognized = sanitize_final_text(std::move(recognized)).text;
    if (session.polish_context || !base::text::is_blank(clean_recognized)) {
      done.asr_text = std::move(clean_recognized);
    } else {
      done.asr_text = clean.text;
    }
    done.text = std::move(clean.text);
    if (diagnostic) {
      kAutoCompleteLog.warn("[VoiceInput] ASR diagnostic removed from auto-complete final text session={} diagnostic={}",
                session_id, *diagnostic);
    }
    DeliveryOperationReceipt receipt = session.receipt;
    receipt.surface_generation = session.surface_generation;
    auto [lease, updated] = delivery::take_active_delivery_target_lease(receipt);
    done.receipt = updated;
    done.receipt.surface_generation = session.surface_generation;
    done.session_id = session.session_id;
    done.source_window = session.source_window;
    done.confirmation_text = session.confirmation_text;
    done.polish_context = std::move(session.polish_context);
    if (lease) {
      done.delivery_profile = lease->delivery_profile;
      done.lease_text = lease->agent_conversation;
      done.session_lease = lease->session_lease;
      done.focused_app = lease->focused_app;
      done.lease_flag = lease->allow_frontmost;
    }
    done.pipeline_handle = std::move(session.command_sender);
    done.commit_to_target = session.commit_to_target;
  }
  if (diagnostic && base::text::is_blank(done.text)) {
    delivery::DeliveryTurn{done.receipt, delivery::TurnAffixes::Left}.failed(*diagnostic);
    voice_latency::emit_mark(app, session_id, "voice_error", object_with("message", *diagnostic), false, true);
    co_return std::move(*diagnostic);
  }
  kAutoCompleteLog.info("[VoiceInput] Auto-completed endpoint-managed session id={} text_len={}", session_id,
            base::text::scalar_count(done.text));
  co_return std::move(done);
}

boost::asio::awaitable<void> finish_auto_completed_session(AutoCompletedVoiceSession session, AppHandle app,
                                                           std::optional<std::string> client_id) {
  // The session's own finish leaves the affixes to the action that holds them.
  delivery::DeliveryTurn turn{session.receipt, delivery::TurnAffixes::Left};
  const DeliveryOperationReceipt receipt = turn.receipt();
  if (!receipt.surface_generation) {
    kAutoCompleteLog.error("[VoiceInput] Auto-completed session is missing Voice surface ownership session_id={}",
               session.session_id);
    turn.cancelled();
    co_return;
  }
  const VoiceSurfaceRevision generation = *receipt.surface_generation;
  if (receipt.gate_token != shortcut::current_shortcut_gate_token() ||
      !voice_surface::is_current_voice_surface(generation)) {
    kAutoCompleteLog.info("[VoiceInput] Discarding auto-completed session after operation cancellation session_id={} "
              "surface_generation={}",
              session.session_id, generation.as_wire());
    turn.cancelled();
    co_return;
  }
  FinishTarget target{app, generation, client_id, session.source_window, session.session_id};
  auto& delivery = result_delivery(app);

  if (session.polish_context && base::text::is_blank(session.text)) {
    // Speech the model turned into nothing: no result, and the transcript is kept for
    // copying as any result that cannot be delivered.
    kAutoCompleteLog.info("[Polish] Polish produced no result for recognized speech asr_chars={}",
                          base::text::scalar_count(session.asr_text));
    if (!base::text::is_blank(session.asr_text)) {
      delivery::StagingRequest request;
      request.source_text = session.asr_text;
      request.text = session.asr_text;
      request.template_id = session.confirmation_text;
      request.source_window = session.source_window;
      request.delivery_profile = session.delivery_profile;
      request.focused_app = session.focused_app;
      request.session_lease = session.session_lease;
      request.allow_frontmost = session.lease_flag;
      request.emit_pending_event = true;
      request.copy_to_clipboard = true;
      request.state = delivery::PendingDeliveryState::DeliveryFailed;
      (void)delivery.stage_pending_delivery(app, std::move(request), receipt);
    }
    // A staged failure gave the gate and lease back already; nothing staged gives them back here.
    turn.cancelled();
    polish::emit_polish_surface_event(app, generation, ipc::event::VoiceInputNoResult{});
    send_completed(target);
    co_return;
  }

  if (session.confirmation_text) {
    auto input = pipeline_polish_confirmation_input(session.text, session.asr_text, *session.confirmation_text,
                                                    session.polish_context.has_value());
    if (!input) {
      send_error(target, "Voice polish pipeline context is missing");
      turn.failed("Voice polish pipeline context is missing");
      co_return;
    }
    auto profile = session.delivery_profile;
    auto focused = session.focused_app;
    if (!profile && session.polish_context) profile = detail::as_delivery_profile(session.polish_context->delivery_profile);
    if (!focused && session.polish_context) focused = detail::as_delivery_focused_app(session.polish_context->focused_app);
    base::Result<delivery::TextDeliveryOutcome> outcome = delivery::TextDeliveryOutcome::discarded();
    if (!session.lease_text) {
      delivery::StagingRequest request;
      request.source_text = input->recognized_text;
      request.text = input->final_text;
      request.template_id = input->confirmation_text;
      request.source_window = session.source_window;
      request.delivery_profile = profile;
      request.focused_app = focused;
      request.session_lease = session.session_lease;
      request.allow_frontmost = session.lease_flag;
      request.emit_pending_event = true;
      request.state = delivery::PendingDeliveryState::AwaitingConfirmation;
      outcome = delivery.stage_pending_delivery(app, std::move(request), receipt);
    } else {
      delivery::PolishedDelivery request;
      request.source_text = input->recognized_text;
      request.text = input->final_text;
      request.template_id = input->confirmation_text;
      request.source_window = session.source_window;
      request.delivery_profile = profile;
      request.focused_app = focused;
      request.agent_conversation = session.lease_text;
      request.session_lease = session.session_lease;
      request.allow_frontmost = session.lease_flag;
      outcome = co_await delivery.deliver_polished_text(app, receipt, std::move(request));
    }
    (void)turn.hand_over();  // the staging or the delivery decided what becomes of the gate and lease
    if (!outcome) {
      send_error(target, outcome.error());
      co_return;
    }
    delivery.finalize_with(std::move(*outcome), app, confirmation_step(target, session.text));
    co_return;
  }

  if (session.commit_to_target && !base::text::is_blank(session.text)) {
    kAutoCompleteLog.info("[VoiceInput] Auto-completed voice delivering directly session_id={} text_len={}", session.session_id,
              base::text::scalar_count(session.text));
    delivery::PolishedDelivery request;
    request.source_text = session.asr_text;
    request.text = session.text;
    request.source_window = session.source_window;
    request.delivery_profile = session.delivery_profile;
    request.focused_app = session.focused_app;
    request.agent_conversation = session.lease_text;
    request.session_lease = session.session_lease;
    request.allow_frontmost = session.lease_flag;
    auto outcome = co_await delivery.deliver_polished_text(app, receipt, std::move(request));
    (void)turn.hand_over();  // the delivery decided what becomes of the gate and lease
    if (!outcome) {
      send_error(target, outcome.error());
      co_return;
    }
    delivery.finalize_with(std::move(*outcome), app, direct_step(target, session.text));
    co_return;
  }

  turn.cancelled();
  events::emit_voice_done_with_commit(app, generation, client_id, session.source_window, session.text, false);
  voice_latency::emit_mark(app, session.session_id, "voice_done", text_chars_detail(session.text), false, true);
  send_completed(target);
}

boost::asio::awaitable<bool> clear_empty_auto_polish_session(AppHandle app, std::string session_id) {
  auto& slot = manager_slot(app);
  DeliveryOperationReceipt receipt;
  std::optional<PipelineCommandSender> sender;
  {
    auto guard = co_await slot.mutex.lock();
    ActiveVoiceSession* found = slot.manager ? slot.manager->matching(session_id) : nullptr;
    if (found == nullptr || !found->auto_complete || !found->polish_context) co_return false;
    ActiveVoiceSession session = slot.take_active();
    receipt = session.receipt;
    receipt.surface_generation = session.surface_generation;
    sender = std::move(session.command_sender);
  }
  delivery::DeliveryTurn{delivery::take_active_delivery_target_lease(receipt).second, delivery::TurnAffixes::Left}
      .cancelled();
  voice_latency::emit_mark(app, session_id, "polish_empty_input", object_with("reason", "empty_asr_turn_final"), false,
                           true);
  // Never a waiting send (the event pump calls this); a full queue still ends the
  // pipeline when its last sender is dropped.
  if (sender) (void)sender->try_send(PipelineCommand(cmd::Shutdown{}));
  co_return true;
}

boost::asio::awaitable<std::optional<FailedVoiceSession>> take_failed_active_session(AppHandle app,
                                                                                      std::string session_id,
                                                                                      bool only_if_endpoint_managed) {
  auto& slot = manager_slot(app);
  auto guard = co_await slot.mutex.lock();
  ActiveVoiceSession* found = slot.manager ? slot.manager->matching(session_id) : nullptr;
  if (found == nullptr || (only_if_endpoint_managed && !found->auto_complete)) co_return std::nullopt;
  ActiveVoiceSession session = slot.take_active();
  FailedVoiceSession failed{session.receipt, std::move(session.command_sender)};
  failed.receipt.surface_generation = session.surface_generation;
  co_return failed;
}

std::optional<PolishConfirmationInput> pipeline_polish_confirmation_input(const std::string& final_text,
                                                                          const std::string& recognized_text,
                                                                          const std::string& confirmation_text,
                                                                          bool has_polish_context) {
  if (!has_polish_context || base::text::is_blank(recognized_text)) return std::nullopt;
  return PolishConfirmationInput{recognized_text, final_text, confirmation_text};
}

}  // namespace app_lib::voice_input
