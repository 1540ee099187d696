// Activation target resolution: the composer lease, the exact agent session prepared
// while the press still wants it, and the still-wanted test shared with continuations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/activation_target.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/delivery_profile.h"

namespace app_lib::shortcut {
namespace {

ActivationTargetResolution from_preparation(const AppHandle& app, SessionVoiceTargetPreparation prepared) {
  if (auto* ready = std::get_if<SessionPrepared>(&prepared)) {
    delivery::DeliveryTargetLease lease;
    lease.session_lease = ready->lease;
    if (ready->focused_app) {
      lease.delivery_profile = voice_delivery_profiles::select_delivery_profile_for_app(&app, ready->focused_app);
    }
    return ActivationTargetResolved{std::move(lease)};
  }
  if (std::holds_alternative<SessionNavigatedOnly>(prepared)) {
    return ActivationTargetFailure{ActivationTargetFailure::Kind::NavigatedOnly, {}};
  }
  if (auto* setup = std::get_if<SessionSetupRequired>(&prepared)) {
    return ActivationTargetFailure{ActivationTargetFailure::Kind::SetupRequired, setup->display_name};
  }
  if (auto* unavailable = std::get_if<SessionUnavailable>(&prepared)) {
    if (!unavailable->reason.empty()) {
      return ActivationTargetFailure{ActivationTargetFailure::Kind::Message, unavailable->reason};
    }
    return ActivationTargetFailure{ActivationTargetFailure::Kind::Unavailable, {}};
  }
  return ActivationTargetCancelled{};
}

}  // namespace

bool press_is_hands_free(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger) noexcept {
  return trigger == ShortcutStartTrigger::DoubleTap || mode == VoiceShortcutActivationMode::ShortPress;
}

bool shortcut_press_still_wanted(std::string_view action_id, std::optional<ShortcutGateToken> token,
                                 bool hands_free) {
  if (!shortcut_action_is_active(action_id)) return false;
  if (current_shortcut_gate_token() != token) return false;
  return hands_free || shortcut_gesture_is_held();
}

std::function<bool()> still_wanted_predicate(std::string action_id, std::optional<ShortcutGateToken> token,
                                             bool hands_free) {
  return [action_id = std::move(action_id), token, hands_free] {
    return shortcut_press_still_wanted(action_id, token, hands_free);
  };
}

std::string ActivationTargetFailure::display() const {
  switch (kind) {
    case Kind::SetupRequired: return "Exact Agent session requires the " + text + " integration";
    case Kind::Unavailable: return "Exact Agent session is unavailable";
    case Kind::NavigatedOnly: return "Exact Agent session opened without a verified delivery target";
    case Kind::Message: break;
  }
  return text;
}

boost::asio::awaitable<ActivationTargetResolution> resolve_activation_target(
    const AppHandle& app, std::optional<ShortcutActivationTarget> activation_target, std::string action_id,
    delivery::DeliveryOperationReceipt receipt, VoiceShortcutActivationMode activation_mode,
    ShortcutStartTrigger start_trigger) {
  if (!activation_target) co_return ActivationTargetResolved{};
  const ShortcutActivationTarget target = canonical(*activation_target);
  const auto* agent = std::get_if<AgentConversationTarget>(&target);
  if (agent == nullptr) co_return ActivationTargetResolved{};
  if (!agent->session_id) {
    auto composer = delivery::AgentConversationDelivery::create(agent->provider);
    if (!composer) co_return ActivationTargetFailure{ActivationTargetFailure::Kind::Message, composer.error()};
    delivery::DeliveryTargetLease lease;
    lease.agent_conversation = std::move(*composer);
    co_return ActivationTargetResolved{std::move(lease)};
  }
  SessionVoiceTarget session = SessionVoiceTarget::configured(agent->provider, *agent->session_id, action_id);
  auto still_wanted =
      still_wanted_predicate(std::move(action_id), receipt.gate_token, press_is_hands_free(activation_mode, start_trigger));
  auto location = app.state<AgentSessionLocationState>().location;
  auto prepared = co_await location->prepare_session_voice_target(app, std::move(session), std::move(still_wanted));
  co_return from_preparation(app, std::move(prepared));
}

}  // namespace app_lib::shortcut
