// The completion continuation attempt of a shortcut start: the claim, the agent session
// brought forward while the press still wants it, the vibe-coding polish turn into it,
// and the finish, re-arm, state events and releases of every other end.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/continuation_start.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/delivery_profile.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut/activation_target.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "app_lib/shortcut/polish_flow.h"
#include "base/log.h"

namespace app_lib::shortcut::continuation_start {
namespace {

constexpr base::log::Target kContinuationStartLog{"app_lib::shortcut::continuation_start"};

using delivery::DeliveryOperationReceipt;

inline constexpr std::string_view kVibeCodingTemplate = "vibe_coding";

// The vibe-coding system voice target of `action`, if that is what it delivers to.
std::optional<SystemVoiceActionTarget> vibe_coding_target(const ShortcutAction& action) {
  const auto target = action.delivery_target();
  if (!target) return std::nullopt;
  const auto* voice = std::get_if<SystemVoiceActionTarget>(&*target);
  if (voice == nullptr || voice->scenario != SystemVoiceActionScenario::VibeCoding) return std::nullopt;
  return *voice;
}

std::shared_ptr<AgentSessionLocation> session_location(const AppHandle& app) {
  auto state = app.try_state<AgentSessionLocationState>();
  if (state && state->location) return state->location;
  return app_lib::session_location::agent_session_location();
}

// The press gave up before its turn began: the continuation goes back to armed when it is
// still wanted, the companion window learns which, and the receipt is released.
void rearm_and_release(const AppHandle& app, const ClaimedCompletionContinuation& claimed,
                       const DeliveryOperationReceipt& receipt) {
  const bool rearmed = rearm_after_cancellation(app, claimed);
  emit_state(app, claimed.completion_key, claimed.surface_generation, rearmed ? "armed" : "failed",
             std::string("cancelled"));
  delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled();
}

delivery::DeliveryTargetLease session_lease(const AppHandle& app, const SessionPrepared& prepared) {
  delivery::DeliveryTargetLease lease;
  lease.session_lease = prepared.lease;
  if (prepared.focused_app) {
    lease.delivery_profile = voice_delivery_profiles::select_delivery_profile_for_app(&app, prepared.focused_app);
  }
  return lease;
}

boost::asio::awaitable<void> run(AppHandle app, ShortcutAction action, ShortcutStartTrigger start_trigger,
                                 DeliveryOperationReceipt receipt, ClaimedCompletionContinuation claimed) {
  emit_state(app, claimed.completion_key, claimed.surface_generation, "preparing");
  if (!receipt.gate_token || !mark_shortcut_target_preparing_if_token(action.id, *receipt.gate_token)) {
    // The process is no longer this press's: nothing to announce or release.
    (void)rearm_after_cancellation(app, claimed);
    co_return;
  }

  auto location = session_location(app);
  SessionVoiceTarget target = SessionVoiceTarget::from_completion(claimed);
  auto still_wanted = still_wanted_predicate(action.id, receipt.gate_token,
                                             press_is_hands_free(action.activation_mode, start_trigger));
  auto preparing = location->prepare_session_voice_target(app, std::move(target), std::move(still_wanted));
  auto prepared = co_await std::move(preparing);

  if (auto* ready = std::get_if<SessionPrepared>(&prepared)) {
    if (current_shortcut_gate_token() != receipt.gate_token) {
      kContinuationStartLog.info("[SessionVoice] ready continuation cancelled before voice delivery transition action_id={}", action.id);
      rearm_and_release(app, claimed, receipt);
      co_return;
    }
    (void)finish(app, claimed);
    emit_state(app, claimed.completion_key, claimed.surface_generation, "ready", std::string("ready_for_voice"));
    auto lease = session_lease(app, *ready);
    const auto voice = vibe_coding_target(action);
    std::optional<std::string> target_language = voice ? voice->target_language : std::nullopt;
    auto starting = polish_flow::start_polish_input_async(app, action.id, std::string(kVibeCodingTemplate),
                                                          std::move(target_language), std::move(lease), receipt,
                                                          action.activation_mode, start_trigger, false);
    co_await std::move(starting);
    co_return;
  }
  if (auto* navigated = std::get_if<SessionNavigatedOnly>(&prepared)) {
    (void)finish(app, claimed);
    kContinuationStartLog.warn("[SessionVoice] exact session opened without delivery readiness method={}", navigated->route_method);
    emit_failure(app, claimed.completion_key, claimed.surface_generation, std::string("navigated_only"), std::nullopt,
                 receipt);
    co_return;
  }
  if (auto* setup = std::get_if<SessionSetupRequired>(&prepared)) {
    (void)finish(app, claimed);
    kContinuationStartLog.warn("[SessionVoice] setup required integration_id={} display_name={}", setup->integration_id,
              setup->display_name);
    emit_failure(app, claimed.completion_key, claimed.surface_generation, std::string("setup_required"),
                 std::string("applications"), receipt);
    co_return;
  }
  if (std::holds_alternative<SessionUnavailable>(prepared)) {
    (void)finish(app, claimed);
    emit_failure(app, claimed.completion_key, claimed.surface_generation, std::string("unavailable"), std::nullopt,
                 receipt);
    co_return;
  }
  rearm_and_release(app, claimed, receipt);
}

}  // namespace

boost::asio::awaitable<ContinuationAttempt> try_start(AppHandle app, ShortcutAction action,
                                                      ShortcutStartTrigger start_trigger,
                                                      DeliveryOperationReceipt receipt) {
  if (action.activation_mode == VoiceShortcutActivationMode::ShortPress) co_return ContinuationAttempt::NotApplicable;
  if (!vibe_coding_target(action)) co_return ContinuationAttempt::NotApplicable;
  if (current_shortcut_gate_token() != receipt.gate_token) co_return ContinuationAttempt::Stale;
  // An application without the continuation store has nothing armed.
  auto store = app.try_state<CompletionContinuationStore>();
  if (!store) co_return ContinuationAttempt::NotApplicable;
  auto claimed = store->claim();
  if (!claimed) co_return ContinuationAttempt::NotApplicable;
  auto running = run(std::move(app), std::move(action), start_trigger, std::move(receipt), std::move(*claimed));
  co_await std::move(running);
  co_return ContinuationAttempt::Consumed;
}

}  // namespace app_lib::shortcut::continuation_start
