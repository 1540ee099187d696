// Provider enablement and the hook-side helpers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_setup/enablement.h"

#include <algorithm>

#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_runtime/codex_reconcile.h"
#include "app_lib/session_store/bridge_placement.h"
#include "app_lib/session_store/host.h"

namespace app_lib::agent_hooks {
namespace {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::SurfaceKnown;

AgentProvider provider_of(const std::string& key) {
  return AgentProvider(key == "codex" ? AgentProvider::Kind::kCodex : AgentProvider::Kind::kClaudeCode);
}

// Where the placement looks: the hook host's overrides when managed, else this process.
session_store::BridgePlacementEnv placement_env(const AppHandle& app) {
  if (auto config = app.try_state<session_store::HookHostConfig>()) return config->placement;
  return {};
}

}  // namespace

boost::asio::awaitable<base::Status> set_provider_hooks_enabled(AppHandle app, std::string provider, bool enabled) {
  auto key = normalize_provider(provider);
  if (!key) co_return base::fail("Unsupported hook provider: " + provider);
  if (enabled) {
    auto env = placement_env(app);
    auto placed = co_await session_store::ensure_hook_bridge_available(app.runtime(), env);
    if (!placed) co_return std::unexpected(placed.error());
  }
  const AgentProvider chosen = provider_of(*key);
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  co_return co_await facade->configure_hooks(chosen, enabled);
}

boost::asio::awaitable<base::Result<agent_runtime::CliStatus>> detect_provider(AppHandle app, std::string provider,
                                                                             bool force) {
  auto key = normalize_provider(provider);
  if (!key) co_return base::fail("Unsupported hook provider: " + provider);
  const AgentProvider chosen = provider_of(*key);
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  auto surfaces = co_await facade->discover(force);
  if (!surfaces) co_return std::unexpected(surfaces.error());
  agent_runtime::CliStatus status;
  for (const auto& descriptor : *surfaces) {
    if (!(descriptor.provider == chosen) || descriptor.kind.kind() != SurfaceKnown::kCli) continue;
    status.installed = descriptor.installed;
    if (!descriptor.targets.empty()) status.version = descriptor.targets.front().version;
    break;
  }
  co_return status;
}

}  // namespace app_lib::agent_hooks

namespace app_lib::agent_integrations {

boost::asio::awaitable<base::Status> apply_provider_enabled(AppHandle app, std::string key, bool enabled,
                                                           AgentProviderIntegrationConfig& config) {
  if (key == "claude-code" || key == "codex") {
    auto hooks = co_await agent_hooks::set_provider_hooks_enabled(app, key, enabled);
    if (!hooks) co_return hooks;
  }
  for (auto& p : config.providers) {
    if (p.provider == key) {
      p.enabled = enabled;
      break;
    }
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<AgentProviderIntegrationConfig>> set_agent_provider_integration_enabled(
    AppHandle app, std::string provider, bool enabled) {
  auto key = normalize_provider(provider);
  if (!key) co_return base::fail("Unsupported agent provider integration: " + provider);
  auto config = load_config(app);
  for (auto& s : config.surfaces) {
    if (s.provider == *key) s.enabled = enabled;
  }
  if (auto applied = co_await apply_provider_enabled(app, *key, enabled, config); !applied) {
    co_return std::unexpected(applied.error());
  }
  if (auto saved = save_config(app, config); !saved) co_return std::unexpected(saved.error());
  if (*key == "codex") co_await agent_runtime::reconcile_codex_enabled(app, enabled);
  co_await agent_quota::invalidate_agent_quota_cache(app);
  co_return config;
}

boost::asio::awaitable<base::Result<AgentProviderIntegrationConfig>> set_agent_surface_integration_enabled(
    AppHandle app, std::string provider, std::string surface, bool enabled) {
  auto key = normalize_provider(provider);
  if (!key) co_return base::fail("Unsupported agent provider integration: " + provider);
  auto kind = normalize_surface(surface);
  if (!kind) co_return base::fail("Unsupported agent surface integration: " + surface);
  auto config = load_config(app);
  auto entry = std::find_if(config.surfaces.begin(), config.surfaces.end(),
                            [&](const auto& s) { return s.provider == *key && s.surface == *kind; });
  if (entry == config.surfaces.end()) {
    co_return base::fail("Agent surface " + *key + "/" + *kind + " is unavailable");
  }
  entry->enabled = enabled;
  const bool provider_on = std::any_of(config.surfaces.begin(), config.surfaces.end(),
                                       [&](const auto& s) { return s.provider == *key && s.enabled; });
  if (auto applied = co_await apply_provider_enabled(app, *key, provider_on, config); !applied) {
    co_return std::unexpected(applied.error());
  }
  if (auto saved = save_config(app, config); !saved) co_return std::unexpected(saved.error());
  if (*key == "codex") co_await agent_runtime::reconcile_codex_enabled(app, provider_on);
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  co_await facade->invalidate_discovery();
  co_await agent_quota::invalidate_agent_quota_cache(app);
  co_return config;
}

}  // namespace app_lib::agent_integrations
