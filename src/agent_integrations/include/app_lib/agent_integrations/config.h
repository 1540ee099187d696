// The user's agent-integration switches: which providers (Claude Code, Codex), which of
// their surfaces (command line, desktop) and which terminal control interfaces (cmux,
// tmux, iTerm2, WezTerm) are on. One record under the settings key
// "agent_provider_integration_config", always merged with the built-in catalogue.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::agent_integrations {

inline constexpr std::string_view kConfigKey = "agent_provider_integration_config";

struct AgentProviderIntegration {
  std::string provider;  // "claude-code" or "codex"
  std::string display_name;
  bool enabled = false;  // derived from the surfaces
  std::string description;
  friend bool operator==(const AgentProviderIntegration&, const AgentProviderIntegration&) = default;
};

struct AgentSurfaceIntegration {
  std::string provider;
  std::string surface;  // "cli" or "desktop"
  std::string display_name;
  bool enabled = false;
  std::string description;
  friend bool operator==(const AgentSurfaceIntegration&, const AgentSurfaceIntegration&) = default;
};

struct TerminalApiIntegration {
  std::string integration_id;  // "cmux", "tmux", "iterm2" or "wezterm"
  std::string display_name;
  bool enabled = false;
  std::string description;
  friend bool operator==(const TerminalApiIntegration&, const TerminalApiIntegration&) = default;
};

struct AgentProviderIntegrationConfig {
  std::vector<AgentProviderIntegration> providers;
  std::vector<AgentSurfaceIntegration> surfaces;
  std::vector<TerminalApiIntegration> terminal_integrations;
  friend bool operator==(const AgentProviderIntegrationConfig&, const AgentProviderIntegrationConfig&) = default;
};

constexpr auto json_record(base::json::Tag<AgentProviderIntegration>) {
  using namespace base::json;
  using R = AgentProviderIntegration;
  return record<R>("AgentProviderIntegration", field("provider", &R::provider),
                   field("displayName", &R::display_name), field("enabled", &R::enabled),
                   field("description", &R::description));
}
constexpr auto json_record(base::json::Tag<AgentSurfaceIntegration>) {
  using namespace base::json;
  using R = AgentSurfaceIntegration;
  return record<R>("AgentSurfaceIntegration", field("provider", &R::provider), field("surface", &R::surface),
                   field("displayName", &R::display_name), field("enabled", &R::enabled),
                   field("description", &R::description));
}
constexpr auto json_record(base::json::Tag<TerminalApiIntegration>) {
  using namespace base::json;
  using R = TerminalApiIntegration;
  return record<R>("TerminalApiIntegration", field("integrationId", &R::integration_id),
                   field("displayName", &R::display_name), field("enabled", &R::enabled),
                   field("description", &R::description));
}
constexpr auto json_record(base::json::Tag<AgentProviderIntegrationConfig>) {
  using namespace base::json;
  using R = AgentProviderIntegrationConfig;
  return record<R>("AgentProviderIntegrationConfig", field("providers", &R::providers),
                   field("surfaces", &R::surfaces).defaulted(),
                   field("terminalIntegrations", &R::terminal_integrations).defaulted());
}

// Trim, ASCII lower-case, then map; nothing for an unknown or empty text.
// "codex"; "claude", "claudecode", "claude-code" -> "claude-code".
[[nodiscard]] std::optional<std::string> normalize_provider(std::string_view text);
// "cli" or "desktop".
[[nodiscard]] std::optional<std::string> normalize_surface(std::string_view text);
// "cmux", "tmux", "iterm2" or "wezterm".
[[nodiscard]] std::optional<std::string> normalize_terminal_integration_id(std::string_view text);

// The built-in catalogue, every flag off, built afresh on each call.
[[nodiscard]] std::vector<AgentProviderIntegration> default_providers();
[[nodiscard]] std::vector<AgentSurfaceIntegration> default_surfaces();
[[nodiscard]] std::vector<TerminalApiIntegration> default_terminal_integrations();
[[nodiscard]] AgentProviderIntegrationConfig default_config();

// Merges with the catalogue (names and descriptions from the catalogue, flags from the
// record), drops unknown entries and derives each provider's flag from its surfaces.
[[nodiscard]] AgentProviderIntegrationConfig normalize_config(AgentProviderIntegrationConfig config);

// The stored record normalised, or the default record when nothing usable is stored.
// Reads the settings file; never fails.
[[nodiscard]] AgentProviderIntegrationConfig load_config(const AppHandle& app);
// Saves the normalised form of `config`; the settings store's error text otherwise.
[[nodiscard]] base::Status save_config(const AppHandle& app, const AgentProviderIntegrationConfig& config);

// Each reads the settings afresh; unknown texts answer false.
[[nodiscard]] bool is_provider_enabled(const AppHandle& app, std::string_view provider);
[[nodiscard]] bool is_surface_enabled(const AppHandle& app, std::string_view provider, std::string_view surface);
[[nodiscard]] bool is_terminal_integration_enabled(const AppHandle& app, std::string_view integration);
// The catalogue's display name ("iTerm2" for " ITerm2 "); nothing for an unknown id.
[[nodiscard]] std::optional<std::string> terminal_integration_display_name(std::string_view integration);

// Switches one terminal integration and saves. Errors: "Unsupported terminal API
// integration: <text as given>" (nothing saved), the settings store's text.
[[nodiscard]] base::Result<AgentProviderIntegrationConfig> set_terminal_api_integration_enabled(
    const AppHandle& app, std::string_view integration, bool enabled);

}  // namespace app_lib::agent_integrations
