// Immediate delivery of a final text into the locked target (a workable failure is staged
// on the floater with its text on the clipboard), the voice session's delivery with the
// pending text prefix and suffix, and the rule that joins an affix to a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"

namespace app_lib::delivery {

struct PolishedDelivery {
  std::string source_text{};
  std::string text{};
  std::string source_window{};
  std::optional<std::string> template_id{};
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<FocusedAppProfileContext> focused_app{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  bool allow_frontmost = false;
  // Project "voice-input-done" and restore the idle backlight after a delivery, and
  // project "voice-input-done" for a staged failure.
  bool emit_events = false;
  bool press_enter = false;
};

// Holds no lock across the delivery. Every path but an agent claim ends the receipt's
// operation (gate finished, lease cleared) before it returns.
[[nodiscard]] boost::asio::awaitable<base::Result<TextDeliveryOutcome>> deliver_polished_text(
    AppHandle app, DeliveryOperationReceipt receipt, PolishedDelivery delivery);

// The voice session's text with the pending prefix and suffix (both taken, whatever
// happens next) into the lease's target.
[[nodiscard]] boost::asio::awaitable<base::Result<TextDeliveryOutcome>> deliver_voice_session_text(
    AppHandle app, DeliveryOperationReceipt receipt, std::string text, std::string source_window,
    std::optional<DeliveryProfileContext> delivery_profile, std::optional<FocusedAppProfileContext> focused_app,
    std::optional<DeliveryTargetLease> lease);

// `left` and `right` with one space between them unless either is empty or White_Space
// already meets at the seam.
[[nodiscard]] std::string join_delivery_text(std::string_view left, std::string_view right);
[[nodiscard]] std::string apply_delivery_text_affixes(std::optional<std::string> prefix,
                                                      std::optional<std::string> suffix, std::string_view text);

}  // namespace app_lib::delivery
