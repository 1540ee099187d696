// Names of the surface vocabulary's known values and the descriptor lookups.
#include "kivo_tovik_protocol/agent_surface.h"

namespace kivo_tovik_protocol::agent_surface {

namespace {
constexpr std::array<std::string_view, 2> kSurfaceNames = {"cli", "desktop"};
constexpr std::array<std::string_view, 7> kCapabilityNames = {
    "headless_process", "app_server", "configure_hooks", "observe_sessions",
    "query_quota",      "desktop_navigation", "resume_session"};
constexpr std::array<std::string_view, 5> kUnavailableNames = {
    "not_installed", "unsupported", "verification_failed", "missing_capability", "stale_target"};
constexpr std::array<std::string_view, 4> kProvenanceNames = {"explicit", "known_location", "search_path",
                                                               "desktop_bundle"};
constexpr std::array<std::string_view, 4> kAliasNames = {"thread_id", "conversation_id", "transcript_path",
                                                         "process_id"};
}  // namespace

std::span<const std::string_view> open_enum_names(SurfaceKnown) noexcept { return kSurfaceNames; }
std::span<const std::string_view> open_enum_names(CapabilityKnown) noexcept { return kCapabilityNames; }
std::span<const std::string_view> open_enum_names(UnavailableKnown) noexcept { return kUnavailableNames; }
std::span<const std::string_view> open_enum_names(ProvenanceKnown) noexcept { return kProvenanceNames; }
std::span<const std::string_view> open_enum_names(AliasKnown) noexcept { return kAliasNames; }

base::Result<AgentTargetId> json_decode(base::json::Tag<AgentTargetId>, const base::json::Value& v) {
  const auto* text = v.get_ptr<const std::string*>();
  if (text == nullptr) return std::unexpected(base::json::invalid_type(v, "a string"));
  return AgentTargetId{*text};
}

base::json::Value json_encode(const AgentTargetId& id) { return id.value; }

bool AgentTargetDescriptor::supports(const AgentCapabilityKind& kind) const noexcept {
  for (const auto& c : capabilities) {
    if (c == kind) return true;
  }
  return false;
}

const AgentCapabilityAvailability* AgentSurfaceDescriptor::capability(const AgentCapabilityKind& wanted) const noexcept {
  for (const auto& c : capabilities) {
    if (c.kind == wanted) return &c;
  }
  return nullptr;
}

std::string AgentSurfaceDescriptor::shown_name() const {
  if (display_name) return *display_name;
  std::string out(provider.display());
  out += ' ';
  out += kind.text();
  return out;
}

}  // namespace kivo_tovik_protocol::agent_surface
