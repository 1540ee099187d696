// The agent-integration switches: catalogue, normalisation, persistence and queries.
#include "app_lib/agent_integrations/config.h"

#include <algorithm>
#include <utility>

#include "app_lib/settings_store.h"
#include "base/text.h"

namespace app_lib::agent_integrations {
namespace {

std::string folded(std::string_view text) { return base::text::to_ascii_lower(base::text::trim(text)); }

template <class Entry, class Matches, class Adopt>
void merge_catalogue(std::vector<Entry>& stored, std::vector<Entry> catalogue, Matches matches, Adopt adopt) {
  for (auto& entry : catalogue) {
    auto found = std::find_if(stored.begin(), stored.end(), [&](const Entry& e) { return matches(e, entry); });
    if (found != stored.end()) {
      adopt(*found, entry);
    } else {
      stored.push_back(std::move(entry));
    }
  }
}

}  // namespace

std::optional<std::string> normalize_provider(std::string_view text) {
  const std::string key = folded(text);
  if (key == "codex") return key;
  if (key == "claude" || key == "claudecode" || key == "claude-code") return std::string("claude-code");
  return std::nullopt;
}

std::optional<std::string> normalize_surface(std::string_view text) {
  std::string key = folded(text);
  if (key == "cli" || key == "desktop") return key;
  return std::nullopt;
}

std::optional<std::string> normalize_terminal_integration_id(std::string_view text) {
  std::string key = folded(text);
  if (key == "cmux" || key == "tmux" || key == "iterm2" || key == "wezterm") return key;
  return std::nullopt;
}

std::vector<AgentProviderIntegration> default_providers() {
  return {
      {"claude-code", "Claude Code", false, "Enable Claude Code hook-driven companion activity."},
      {"codex", "Codex", false, "Enable Codex hook-driven companion activity."},
  };
}

std::vector<AgentSurfaceIntegration> default_surfaces() {
  return {
      {"claude-code", "cli", "Claude Code CLI", false, "Standalone Claude Code command-line integration."},
      {"claude-code", "desktop", "Claude Desktop Code", false,
       "Claude Desktop navigation and observed local sessions."},
      {"codex", "cli", "Codex CLI", false, "Codex headless and App Server integration (automatic target selection)."},
      {"codex", "desktop", "Codex Desktop", false, "Codex Desktop navigation, sessions, and bundled CLI fallback."},
  };
}

std::vector<TerminalApiIntegration> default_terminal_integrations() {
  return {
      {"cmux", "cmux", false, "Use the cmux control API to select the exact workspace and surface."},
      {"tmux", "tmux", false, "Use the tmux control API to select the exact pane."},
      {"iterm2", "iTerm2", false, "Use iTerm2 automation to select and verify the exact session."},
      {"wezterm", "WezTerm", false, "Use the WezTerm control API to select the exact Hook pane."},
  };
}

AgentProviderIntegrationConfig default_config() {
  return {default_providers(), default_surfaces(), default_terminal_integrations()};
}

AgentProviderIntegrationConfig normalize_config(AgentProviderIntegrationConfig config) {
  // Providers: the first stored entry of each catalogue key takes the catalogue's names
  // and keeps its flag; later duplicates stay as stored; unknown keys go.
  merge_catalogue(
      config.providers, default_providers(),
      [](const AgentProviderIntegration& stored, const AgentProviderIntegration& known) {
        return normalize_provider(stored.provider) == known.provider;
      },
      [](AgentProviderIntegration& stored, const AgentProviderIntegration& known) {
        stored.provider = known.provider;
        stored.display_name = known.display_name;
        stored.description = known.description;
      });
  std::erase_if(config.providers, [](const auto& p) { return !normalize_provider(p.provider); });

  if (config.surfaces.empty()) {
    // Records from before surfaces existed: an enabled provider enables its CLI.
    std::vector<std::string> enabled;
    for (const auto& p : config.providers) {
      if (p.enabled) enabled.push_back(p.provider);
    }
    config.surfaces = default_surfaces();
    for (auto& s : config.surfaces) {
      s.enabled = s.surface == "cli" && std::find(enabled.begin(), enabled.end(), s.provider) != enabled.end();
    }
  } else {
    merge_catalogue(
        config.surfaces, default_surfaces(),
        [](const AgentSurfaceIntegration& stored, const AgentSurfaceIntegration& known) {
          return normalize_provider(stored.provider) == known.provider &&
                 normalize_surface(stored.surface) == known.surface;
        },
        [](AgentSurfaceIntegration& stored, const AgentSurfaceIntegration& known) {
          stored.provider = known.provider;
          stored.surface = known.surface;
          stored.display_name = known.display_name;
          stored.description = known.description;
        });
  }
  std::erase_if(config.surfaces,
                [](const auto& s) { return !normalize_provider(s.provider) || !normalize_surface(s.surface); });

  for (auto& p : config.providers) {
    p.enabled = std::any_of(config.surfaces.begin(), config.surfaces.end(),
                            [&](const auto& s) { return s.provider == p.provider && s.enabled; });
  }

  merge_catalogue(
      config.terminal_integrations, default_terminal_integrations(),
      [](const TerminalApiIntegration& stored, const TerminalApiIntegration& known) {
        return normalize_terminal_integration_id(stored.integration_id) == known.integration_id;
      },
      [](TerminalApiIntegration& stored, const TerminalApiIntegration& known) {
        stored.integration_id = known.integration_id;
        stored.display_name = known.display_name;
        stored.description = known.description;
      });
  std::erase_if(config.terminal_integrations,
                [](const auto& t) { return !normalize_terminal_integration_id(t.integration_id); });
  return config;
}

AgentProviderIntegrationConfig load_config(const AppHandle& app) {
  auto stored = settings_store::load_config_value<AgentProviderIntegrationConfig>(app, kConfigKey);
  if (!stored) return default_config();
  return normalize_config(std::move(*stored));
}

base::Status save_config(const AppHandle& app, const AgentProviderIntegrationConfig& config) {
  return settings_store::save_config_value(app, kConfigKey, normalize_config(config));
}

bool is_provider_enabled(const AppHandle& app, std::string_view provider) {
  const auto key = normalize_provider(provider);
  if (!key) return false;
  const auto config = load_config(app);
  return std::any_of(config.providers.begin(), config.providers.end(),
                     [&](const auto& p) { return p.provider == *key && p.enabled; });
}

bool is_surface_enabled(const AppHandle& app, std::string_view provider, std::string_view surface) {
  const auto key = normalize_provider(provider);
  const auto kind = normalize_surface(surface);
  if (!key || !kind) return false;
  const auto config = load_config(app);
  return std::any_of(config.surfaces.begin(), config.surfaces.end(),
                     [&](const auto& s) { return s.provider == *key && s.surface == *kind && s.enabled; });
}

bool is_terminal_integration_enabled(const AppHandle& app, std::string_view integration) {
  const auto id = normalize_terminal_integration_id(integration);
  if (!id) return false;
  const auto config = load_config(app);
  return std::any_of(config.terminal_integrations.begin(), config.terminal_integrations.end(),
                     [&](const auto& t) { return t.integration_id == *id && t.enabled; });
}

std::optional<std::string> terminal_integration_display_name(std::string_view integration) {
  const auto id = normalize_terminal_integration_id(integration);
  if (!id) return std::nullopt;
  for (auto& t : default_terminal_integrations()) {
    if (t.integration_id == *id) return std::move(t.display_name);
  }
  return std::nullopt;
}

base::Result<AgentProviderIntegrationConfig> set_terminal_api_integration_enabled(const AppHandle& app,
                                                                                  std::string_view integration,
                                                                                  bool enabled) {
  const auto id = normalize_terminal_integration_id(integration);
  if (!id) return base::fail("Unsupported terminal API integration: " + std::string(integration));
  auto config = load_config(app);
  for (auto& t : config.terminal_integrations) {
    if (t.integration_id == *id) {
      t.enabled = enabled;
      break;
    }
  }
  if (auto saved = save_config(app, config); !saved) return std::unexpected(saved.error());
  return config;
}

}  // namespace app_lib::agent_integrations
