// The records delivery works with: delivery profiles and plans, the focused-application
// context, the agent-session and agent-conversation targets, and the voice-result layer
// revision. Plain values with deep copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/voice_surface/profile_context.h"
#include "base/error.h"

namespace platform {
struct FocusedApp;
struct TextInputFocusSnapshot;
}  // namespace platform
namespace kivo_tovik_protocol::hook {
struct TerminalContext;
}  // namespace kivo_tovik_protocol::hook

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

// The agent desktop application expected for one client.
struct ExpectedProviderApp {
  std::string client_id;
  std::vector<std::string> bundle_ids;
  std::vector<std::string> executable_names;
  // "codex_desktop" and "claude_desktop_code" exactly; none otherwise.
  [[nodiscard]] static std::optional<ExpectedProviderApp> for_client(std::string_view client_id);
  [[nodiscard]] bool matches(const platform::FocusedApp& app) const;
  friend bool operator==(const ExpectedProviderApp&, const ExpectedProviderApp&) = default;
};

// How an exact agent session was reached when its lease was prepared; the debug name is
// the enumerator's name.
enum class SessionVoiceRouteMethod : std::uint8_t { Tmux, Cmux, ITerm2, WezTerm, ProviderApp, TerminalDeepLink, Process };
[[nodiscard]] std::string_view debug_name(SessionVoiceRouteMethod method) noexcept;

// The terminal application that must hold the keyboard focus for a terminal route. The
// two static members are the session location's (session_location/readiness.cpp).
struct ExpectedTerminalApp {
  std::vector<std::string> bundle_ids{};
  std::vector<std::string> executable_names{};
  bool accepts_standard_window = false;  // WezTerm: its focused standard window counts as the input
  // From the context's bundle id, program file name and WezTerm pane; none when both
  // lists stay empty.
  [[nodiscard]] static std::optional<ExpectedTerminalApp> from_context(const kivo_tovik_protocol::hook::TerminalContext& context);
  [[nodiscard]] bool has_verified_input(const platform::TextInputFocusSnapshot& snapshot) const;
  friend bool operator==(const ExpectedTerminalApp&, const ExpectedTerminalApp&) = default;
};

// A WezTerm pane: trimmed, never empty pane id and the trimmed socket, if any.
struct WezTermIdentity {
  std::string pane_id{};
  std::optional<std::string> unix_socket{};
  friend bool operator==(const WezTermIdentity&, const WezTermIdentity&) = default;
};

// Text goes through the multiplexer's control interface ("tmux" or "cmux").
struct SessionDirectMode {
  std::string integration_id{};
  std::string target_json{};  // the prepared target's JSON form, empty when it could not be written
  SessionVoiceRouteMethod method = SessionVoiceRouteMethod::Tmux;
  friend bool operator==(const SessionDirectMode&, const SessionDirectMode&) = default;
};
// Text goes into the agent's desktop application while it is frontmost.
struct SessionProviderAppMode {
  std::string client_id{};
  ExpectedProviderApp expected_app{};
  friend bool operator==(const SessionProviderAppMode&, const SessionProviderAppMode&) = default;
};
// Text goes into the terminal's focused input (WezTerm, iTerm2, a terminal deep link).
struct SessionTerminalMode {
  std::string integration_id{};
  ExpectedTerminalApp expected_app{};
  std::optional<std::string> iterm2_session{};  // the iTerm2 route's session GUID
  std::optional<WezTermIdentity> wezterm_identity{};  // the WezTerm route's pane
  friend bool operator==(const SessionTerminalMode&, const SessionTerminalMode&) = default;
};
using SessionDeliveryMode = std::variant<SessionDirectMode, SessionProviderAppMode, SessionTerminalMode>;

// The proof of a prepared exact-session route, checked again just before delivery.
// Plain value; copies are deep.
struct SessionDeliveryLease {
  std::string provider{};  // the provider key ("claude-code", "codex")
  std::string session_id{};  // trimmed
  std::string completion_key{};
  std::string surface_generation{};
  std::string route_generation{};  // fingerprint of the route when it was prepared
  SessionDeliveryMode mode{};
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
