// The records delivery works with: delivery profiles and plans, the focused-application
// context, the agent-session and agent-conversation targets, and the voice-result layer
// revision. Plain values with deep copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {
struct FocusedApp;
}  // namespace platform

namespace app_lib::delivery {

// Revision of the voice-result keyboard layer. Where a working revision is optional,
// none means "no voice-result layer registered" at the time it was read.
using VoiceResultLayerRevision = std::uint64_t;
using LayerRevision = std::optional<VoiceResultLayerRevision>;

enum class AppleNotesParagraphFormat : std::uint8_t {
  Title, Heading, Subheading, Body, BulletedList, NumberedList, Checklist,
};
[[nodiscard]] std::string_view debug_name(AppleNotesParagraphFormat format) noexcept;

enum class DeliveryProfilePlanKind : std::uint8_t { Plain, SystemSmartKey, AppleNotesNative };
[[nodiscard]] std::string_view debug_name(DeliveryProfilePlanKind kind) noexcept;
// "plain", "system_smart_key", "apple_notes_native".
[[nodiscard]] std::string_view wire_name(DeliveryProfilePlanKind kind) noexcept;

struct DeliveryProfileContext {
  std::string id;
  std::string label;
  DeliveryProfilePlanKind plan_kind = DeliveryProfilePlanKind::Plain;
  std::optional<std::string> system_smart_key_id{};
  friend bool operator==(const DeliveryProfileContext&, const DeliveryProfileContext&) = default;
};

struct FocusedAppProfileContext {
  std::optional<std::string> platform_identity{};  // bundle identifier on macOS
  std::optional<std::string> display_name{};
  std::optional<std::uint32_t> process_id{};
  std::optional<std::string> executable_path{};
  [[nodiscard]] static FocusedAppProfileContext from(const platform::FocusedApp& app);
  friend bool operator==(const FocusedAppProfileContext&, const FocusedAppProfileContext&) = default;
};

struct DeliveryPlanStep {
  enum class Kind : std::uint8_t {
    InsertText, InsertTextAndEnter, PressEnter, ApplyAppleNotesParagraphFormat, MarkAppleNotesChecklistItem,
  };
  Kind kind = Kind::InsertText;
  std::string text{};  // InsertText, InsertTextAndEnter
  AppleNotesParagraphFormat format = AppleNotesParagraphFormat::Body;  // ApplyAppleNotesParagraphFormat
  friend bool operator==(const DeliveryPlanStep&, const DeliveryPlanStep&) = default;
};

struct DeliveryPlan {
  std::vector<DeliveryPlanStep> steps{};
  std::optional<std::string> profile_id{};  // none for the plain plan
  friend bool operator==(const DeliveryPlan&, const DeliveryPlan&) = default;
};

// A prepared agent-session terminal target; delivery stores and passes it on without
// reading it.
struct SessionDeliveryLease {
  std::string route_id{};
  friend bool operator==(const SessionDeliveryLease&, const SessionDeliveryLease&) = default;
};

// A new conversation in an agent's desktop application; `provider` is "codex" or
// "claude-code".
struct AgentConversationDelivery {
  std::string provider;
  // Trimmed "codex" gives "codex"; "claude" or "claude-code" give "claude-code" (exact
  // case); else "Unsupported Agent Desktop conversation provider: <provider as given>".
  [[nodiscard]] static base::Result<AgentConversationDelivery> create(std::string_view provider);
  friend bool operator==(const AgentConversationDelivery&, const AgentConversationDelivery&) = default;
};

}  // namespace app_lib::delivery
