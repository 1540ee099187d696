// The records delivery works with: delivery profiles and plans, the focused-application
// context, the agent-session and agent-conversation targets, and the voice-result layer
// revision. Plain values with deep copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/voice_surface/profile_context.h"
#include "base/error.h"

namespace app_lib::delivery {

// Revision of the voice-result keyboard layer. Where a working revision is optional,
// none means "no voice-result layer registered" at the time it was read.
using VoiceResultLayerRevision = std::uint64_t;
using LayerRevision = std::optional<VoiceResultLayerRevision>;

enum class AppleNotesParagraphFormat : std::uint8_t {
  Title, Heading, Subheading, Body, BulletedList, NumberedList, Checklist,
};
[[nodiscard]] std::string_view debug_name(AppleNotesParagraphFormat format) noexcept;

// The delivery profile and focused-app records are the voice surface module's.
using voice_surface::DeliveryProfileContext;
using voice_surface::DeliveryProfilePlanKind;
using voice_surface::FocusedAppProfileContext;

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
