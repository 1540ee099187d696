// Names of the delivery records and the agent-conversation provider check.
#include "app_lib/delivery/types.h"

#include "base/text.h"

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

std::string_view debug_name(SessionVoiceRouteMethod method) noexcept {
  switch (method) {
    case SessionVoiceRouteMethod::Tmux: return "Tmux";
    case SessionVoiceRouteMethod::Cmux: return "Cmux";
    case SessionVoiceRouteMethod::ITerm2: return "ITerm2";
    case SessionVoiceRouteMethod::WezTerm: return "WezTerm";
    case SessionVoiceRouteMethod::ProviderApp: return "ProviderApp";
    case SessionVoiceRouteMethod::TerminalDeepLink: return "TerminalDeepLink";
    case SessionVoiceRouteMethod::Process: return "Process";
  }
  return "Process";
}

base::Result<AgentConversationDelivery> AgentConversationDelivery::create(std::string_view provider) {
  const auto trimmed = base::text::trim(provider);
  if (trimmed == "codex") return AgentConversationDelivery{"codex"};
  if (trimmed == "claude" || trimmed == "claude-code") return AgentConversationDelivery{"claude-code"};
  return base::fail("Unsupported Agent Desktop conversation provider: " + std::string(provider));
}

}  // namespace app_lib::delivery
