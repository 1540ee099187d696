// Names of the delivery records and the agent-conversation provider check.
#include "app_lib/delivery/types.h"

#include "base/text.h"
#include "platform/desktop_focus.h"

namespace app_lib::delivery {

std::string_view debug_name(AppleNotesParagraphFormat format) noexcept {
  switch (format) {
    case AppleNotesParagraphFormat::Title: return "Title";
    case AppleNotesParagraphFormat::Heading: return "Heading";
    case AppleNotesParagraphFormat::Subheading: return "Subheading";
    case AppleNotesParagraphFormat::Body: return "Body";
    case AppleNotesParagraphFormat::BulletedList: return "BulletedList";
    case AppleNotesParagraphFormat::NumberedList: return "NumberedList";
    case AppleNotesParagraphFormat::Checklist: return "Checklist";
  }
  return "Body";
}

std::string_view debug_name(DeliveryProfilePlanKind kind) noexcept {
  switch (kind) {
    case DeliveryProfilePlanKind::Plain: return "Plain";
    case DeliveryProfilePlanKind::SystemSmartKey: return "SystemSmartKey";
    case DeliveryProfilePlanKind::AppleNotesNative: return "AppleNotesNative";
  }
  return "Plain";
}

std::string_view wire_name(DeliveryProfilePlanKind kind) noexcept {
  switch (kind) {
    case DeliveryProfilePlanKind::Plain: return "plain";
    case DeliveryProfilePlanKind::SystemSmartKey: return "system_smart_key";
    case DeliveryProfilePlanKind::AppleNotesNative: return "apple_notes_native";
  }
  return "plain";
}

FocusedAppProfileContext FocusedAppProfileContext::from(const platform::FocusedApp& app) {
  return FocusedAppProfileContext{app.bundle_id, app.display_name, app.process_id, app.executable_path};
}

base::Result<AgentConversationDelivery> AgentConversationDelivery::create(std::string_view provider) {
  const auto trimmed = base::text::trim(provider);
  if (trimmed == "codex") return AgentConversationDelivery{"codex"};
  if (trimmed == "claude" || trimmed == "claude-code") return AgentConversationDelivery{"claude-code"};
  return base::fail("Unsupported Agent Desktop conversation provider: " + std::string(provider));
}

}  // namespace app_lib::delivery
