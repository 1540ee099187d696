// Activation target resolution of voice shortcut actions: the delivery target lease a
// press prepares before anyone speaks (an agent's desktop composer or an exact agent
// session), the still-wanted test of a press, and the agent session preparation it uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"

namespace app_lib::shortcut {

struct ClaimedCompletionContinuation;

// ---- agent session preparation (the agent runtime's side) ----

// The agent session a voice turn is meant for: configured on an action, or the session
// that reported a completion.
struct SessionVoiceTarget {
  enum class Origin : std::uint8_t { Configured, Completion };
  Origin origin = Origin::Configured;
  std::string provider;
  std::string session_id;
  std::optional<std::string> action_id{};
  std::optional<std::string> completion_key{};
  std::optional<std::string> feed_item_id{};
  std::optional<std::string> surface_generation{};

  [[nodiscard]] static SessionVoiceTarget configured(std::string provider, std::string session_id,
                                                     std::optional<std::string> action_id = std::nullopt);
  [[nodiscard]] static SessionVoiceTarget from_completion(const ClaimedCompletionContinuation& claimed);
  friend bool operator==(const SessionVoiceTarget&, const SessionVoiceTarget&) = default;
};

struct SessionPrepared {
  delivery::SessionDeliveryLease lease;
  std::optional<delivery::FocusedAppProfileContext> focused_app{};
};
struct SessionNavigatedOnly {
  std::string route_method;  // debug name of the route that opened the session
};
struct SessionSetupRequired {
  std::string integration_id;
  std::string display_name;
};
struct SessionUnavailable {};
// Any other end of the preparation, including a still-wanted test that answered false.
struct SessionPreparationCancelled {};
using SessionVoiceTargetPreparation = std::variant<SessionPrepared, SessionNavigatedOnly, SessionSetupRequired,
                                                   SessionUnavailable, SessionPreparationCancelled>;

// Brings an agent session forward and waits until it is ready for text, asking
// `still_wanted` between its waits whether to go on. Called from runtime tasks.
class AgentSessionLocation {
 public:
  virtual ~AgentSessionLocation() = default;
  [[nodiscard]] virtual boost::asio::awaitable<SessionVoiceTargetPreparation> prepare_session_voice_target(
      const AppHandle& app, SessionVoiceTarget target, std::function<bool()> still_wanted) = 0;
};

// Managed state holding the session location in use.
struct AgentSessionLocationState {
  std::shared_ptr<AgentSessionLocation> location;
};

// ---- the still-wanted test ----

// True while `action_id` owns the shortcut process, the current gate token equals
// `token` (both none counts as equal), and the press no longer needs its key held
// (`hands_free`: a double-tap start or a short-press action) or the key is still down.
// Takes no lock of its own; may be polled often.
[[nodiscard]] bool shortcut_press_still_wanted(std::string_view action_id, std::optional<ShortcutGateToken> token,
                                               bool hands_free);
[[nodiscard]] bool press_is_hands_free(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger) noexcept;
// The test above bound to one press.
[[nodiscard]] std::function<bool()> still_wanted_predicate(std::string action_id,
                                                           std::optional<ShortcutGateToken> token, bool hands_free);

// ---- resolution ----

// The activation target was resolved. The voice target showing the turn is always the
// built-in floater target; `lease` is the delivery target prepared ahead of the recording.
struct ActivationTargetResolved {
  std::optional<delivery::DeliveryTargetLease> lease{};
};
// The press stopped wanting the exact session while it was being prepared.
struct ActivationTargetCancelled {};

struct ActivationTargetFailure {
  enum class Kind : std::uint8_t { SetupRequired, Unavailable, NavigatedOnly, Message };
  Kind kind = Kind::Message;
  std::string text;  // the integration's display name (SetupRequired) or the message

  // "Exact Agent session requires the {} integration", "Exact Agent session is
  // unavailable", "Exact Agent session opened without a verified delivery target", or
  // the message itself.
  [[nodiscard]] std::string display() const;
  friend bool operator==(const ActivationTargetFailure&, const ActivationTargetFailure&) = default;
};

using ActivationTargetResolution =
    std::variant<ActivationTargetResolved, ActivationTargetCancelled, ActivationTargetFailure>;

// No target or the focused input: resolved without a lease. An agent conversation
// without a session id: a lease into that provider's desktop composer (an unsupported
// provider fails with the composer's message). With a session id: the exact session
// prepared by the agent session location while the press still wants it.
[[nodiscard]] boost::asio::awaitable<ActivationTargetResolution> resolve_activation_target(
    const AppHandle& app, std::optional<ShortcutActivationTarget> activation_target, std::string action_id,
    delivery::DeliveryOperationReceipt receipt, VoiceShortcutActivationMode activation_mode,
    ShortcutStartTrigger start_trigger);

}  // namespace app_lib::shortcut
