// Activation target resolution of voice shortcut actions: the delivery target lease a
// press prepares before anyone speaks (an agent's desktop composer or an exact agent
// session) and the still-wanted test of a press; the agent session preparation it uses
// is declared in app_lib/shortcut_neighbours/neighbours.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/shortcut_neighbours/neighbours.h"

namespace app_lib::shortcut {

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
