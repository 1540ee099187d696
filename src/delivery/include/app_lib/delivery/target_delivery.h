// Delivery of one final text into the target locked when the action started: the agent
// conversation, the exact agent session, or the focused input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/types.h"

namespace app_lib::delivery {

struct TargetDelivered {
  bool confirmation_sent = false;
  LayerRevision layer_revision{};
};
struct TargetAgentOutcome {
  enum class Kind : std::uint8_t { Delivered, ManualSendRequired, Failed };
  Kind kind = Kind::Delivered;
  std::uint64_t attempt_generation = 0;
  LayerRevision layer_revision{};
  std::string message{};
};
struct TargetStepFailed {
  std::string message;
  bool during_confirmation = false;
  LayerRevision layer_revision{};  // the call's working revision when the step failed
};
struct TargetStale {};
using TargetDeliveryResult = std::variant<TargetDelivered, TargetAgentOutcome, TargetStepFailed, TargetStale>;

struct TargetDeliveryRequest {
  std::string text;
  std::string source_window;
  LayerRevision expected_voice_result_layer{};
  std::optional<DeliveryProfileContext> delivery_profile{};
  std::optional<AgentConversationDelivery> agent_conversation{};
  std::optional<SessionDeliveryLease> session_lease{};
  std::optional<FocusedAppProfileContext> focused_app{};
  bool allow_frontmost = false;
  bool press_enter = false;
};

// An error text means nothing reached the target.
[[nodiscard]] boost::asio::awaitable<base::Result<TargetDeliveryResult>> type_text_to_target(
    const AppHandle& app, TargetDeliveryRequest request);

}  // namespace app_lib::delivery
