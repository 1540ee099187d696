// The agent runtime facade: discovery cache, sessions, histories, quota and hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_runtime/facade.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/app_handle.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_claude/discovery.h"
#include "kivo_tovik_agent_claude/installer.h"
#include "kivo_tovik_agent_claude/quota.h"
#include "kivo_tovik_agent_claude/repository.h"
#include "kivo_tovik_agent_codex/repository.h"
#include "kivo_tovik_core/tool_directories.h"

namespace app_lib::agent_runtime {
namespace installer = kivo_tovik_agent_claude::installer;
namespace codex_repo = kivo_tovik_agent_codex::repository;
using kivo_tovik_protocol::agent_surface::AliasKnown;
using kivo_tovik_protocol::session_query::SessionFilter;
using Kind = AgentProvider::Kind;

namespace {

std::string unsupported(const AgentProvider& provider) {
  return "Unsupported Agent provider: " + std::string(provider.display());
}

constexpr std::string_view kNoClaudeRepository = "Claude session repository is unavailable";

// Built outside the coroutine: g++ 12 destroys coroutine parameters captured by a
// lambda inside it twice.
std::function<base::Result<std::string>()> claude_hook_edit(installer::InstallTarget target, bool enable) {
  return [target = std::move(target), enable] {
    return enable ? installer::install(target) : installer::uninstall(target);
  };
}

}  // namespace

std::string_view provider_key(const AgentProvider& provider) noexcept {
  switch (provider.kind()) {
    case Kind::kClaudeCode:
      return "claude-code";
    case Kind::kCodex:
      return "codex";
    default:
      return "unknown";
  }
}

AgentSurfaceStatus surface_status(const AgentSurfaceDescriptor& descriptor) {
  AgentSurfaceStatus status;
  status.provider = std::string(provider_key(descriptor.provider));
  status.surface = enum_name(descriptor.kind);
  status.display_name = descriptor.shown_name();
  status.installed = descriptor.installed;
  if (!descriptor.targets.empty()) {
    const auto& first = descriptor.targets.front();
    status.target_id = first.id.value;
    status.version = first.version;
    status.provenance = enum_name(first.provenance);
  }
  for (const AgentCapabilityAvailability& entry : descriptor.capabilities) {
    AgentCapabilityStatus capability;
    capability.capability = enum_name(entry.kind);
    capability.available = entry.available;
    if (entry.preferred_target) capability.preferred_target_id = entry.preferred_target->value;
    if (entry.unavailable_reason) capability.unavailable_reason = enum_name(*entry.unavailable_reason);
    for (const auto& surface : entry.affected_surfaces) capability.affected_surfaces.push_back(enum_name(surface));
    status.capabilities.push_back(std::move(capability));
  }
  return status;
}

std::vector<SessionIdentityAliasKind> codex_identity_alias_kinds() {
  return {AliasKnown::kThreadId, AliasKnown::kConversationId, AliasKnown::kTranscriptPath};
}

base::Result<std::string> resolve_session_id(const std::vector<SessionSummary>& summaries, std::string_view requested,
                                             const std::vector<SessionIdentityAliasKind>& kinds) {
  std::vector<std::string> matches;
  for (const auto& summary : summaries) {
    bool match = summary.key.session_id == requested;
    for (const auto& alias : summary.identity_aliases) {
      if (match) break;
      match = alias.id == requested && std::find(kinds.begin(), kinds.end(), alias.kind) != kinds.end();
    }
    if (match) matches.push_back(summary.key.session_id);
  }
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  const std::string shown(requested);
  if (matches.empty()) return base::fail("Agent session identity " + shown + " was not found");
  if (matches.size() > 1) return base::fail("Agent session identity " + shown + " is ambiguous");
  return std::move(matches.front());
}

AgentRuntimeFacade::AgentRuntimeFacade(base::rt::Runtime& runtime, AgentRuntimeConfig config)
    : runtime_(runtime), config_(std::move(config)) {}

boost::asio::awaitable<AgentRuntimeFacade::Repositories*> AgentRuntimeFacade::repositories() {
  std::shared_ptr<Repositories> held = repositories_;
  if (!held->made.load(std::memory_order_acquire)) {
    // The job owns what it reads: it may outlive this frame (aborted at exit).
    std::function<void()> make = [held, &runtime = runtime_, home = config_.home] {
      std::call_once(held->once, [&] {
        held->claude = Repository::default_all(runtime, home);
        held->claude_live = Repository::default_live(runtime, home);
        if (auto root = codex_repo::CodexJsonlRepositoryConfig::default_root(home)) {
          held->codex = codex_repo::CodexJsonlSessionRepository::with_usage_store(
              codex_repo::CodexJsonlRepositoryConfig{*root, 40}, nullptr);
        }
        held->made.store(true, std::memory_order_release);
      });
    };
    (void)co_await runtime_.spawn_blocking(std::move(make));
  }
  co_return held.get();
}

AgentRuntimeFacade::~AgentRuntimeFacade() = default;

std::shared_ptr<AgentRuntimeFacade> AgentRuntimeFacade::make_default(
    const AppHandle& app, std::shared_ptr<codex_runtime::CodexIntegration> codex) {
  AgentRuntimeConfig config;
  if (auto paths = app.paths()) config.home = paths->home();
  config.bridge_dir = installer::executable_directory();
  auto claude = kivo_tovik_agent_claude::discovery::ClaudeDiscoveryConfig::for_home(config.home);
  claude.login_shell = kivo_tovik_core::tool_directories::default_login_shell();
  config.providers.push_back(std::make_shared<kivo_tovik_agent_claude::discovery::ClaudeSurfaceDiscovery>(
      app.runtime(), std::move(claude)));
  config.providers.push_back(codex->surface_discovery());
  config.codex = std::move(codex);
  return std::make_shared<AgentRuntimeFacade>(app.runtime(), std::move(config));
}

base::rt::Clock& AgentRuntimeFacade::clock() const { return config_.clock ? *config_.clock : runtime_.clock(); }

boost::asio::awaitable<base::Result<std::vector<AgentSurfaceDescriptor>>> AgentRuntimeFacade::discover(bool force) {
  if (!force) {
    auto guard = co_await discovery_lock_.read();
    if (discovery_cache_ && clock().now() - discovery_cache_->discovered_at < kDiscoveryFresh) {
      co_return discovery_cache_->surfaces;
    }
  }
  std::vector<AgentSurfaceDescriptor> surfaces;
  for (const auto& provider : config_.providers) {
    auto found = co_await provider->discover_surfaces();
    if (!found) co_return base::fail(found.error().display());
    for (auto& descriptor : *found) surfaces.push_back(std::move(descriptor));
  }
  const auto now = clock().now();
  {
    auto guard = co_await discovery_lock_.write();
    discovery_cache_ = CachedDiscovery{surfaces, now};
  }
  co_return surfaces;
}

boost::asio::awaitable<void> AgentRuntimeFacade::invalidate_discovery() {
  auto guard = co_await discovery_lock_.write();
  discovery_cache_.reset();
}

boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> AgentRuntimeFacade::list_sessions(
    AppHandle app, AgentProvider provider, bool live_only) {
  switch (provider.kind()) {
    case Kind::kClaudeCode: {
      const Repositories* made = co_await repositories();
      auto repository = live_only ? made->claude_live : made->claude;
      if (!repository) co_return base::fail(std::string(kNoClaudeRepository));
      (void)co_await repository->refresh();
      SessionFilter all;
      auto listed = co_await repository->list_sessions(all);
      if (!listed) co_return base::fail(listed.error().display());
      co_return std::move(*listed);
    }
    case Kind::kCodex: {
      auto manager = app.state_ptr<codex_runtime::CodexRuntimeManager>();
      auto listed = co_await manager->list_session_summaries();
      const Repositories* made = co_await repositories();
      if (listed || !made->codex) co_return listed;
      // No app server: the rollout files still know the sessions.
      auto repository = made->codex;
      co_await repository->refresh_summaries(runtime_);
      SessionFilter all;
      auto local = co_await repository->list_sessions(all);
      if (!local || local->empty()) co_return listed;
      co_return std::move(*local);
    }
    default:
      co_return base::fail(unsupported(provider));
  }
}

boost::asio::awaitable<base::Result<HistorySnapshot>> AgentRuntimeFacade::history(AppHandle app,
                                                                                  AgentProvider provider,
                                                                                  std::string requested) {
  switch (provider.kind()) {
    case Kind::kClaudeCode: {
      const Repositories* made = co_await repositories();
      auto repository = made->claude;  // never the live one
      if (!repository) co_return base::fail(std::string(kNoClaudeRepository));
      (void)co_await repository->refresh();
      SessionFilter all;
      auto listed = co_await repository->list_sessions(all);
      if (!listed) co_return base::fail(listed.error().display());
      auto id = resolve_session_id(*listed, requested, codex_identity_alias_kinds());
      if (!id) {
        // A session older than those the repository keeps listed still has its transcript.
        auto unlisted = co_await repository->get_history(repository->source().key(requested));
        if (unlisted) co_return std::move(*unlisted);
        if (unlisted.error().kind() != TovikError::Kind::kSessionNotFound) {
          co_return base::fail(unlisted.error().display());
        }
        co_return std::unexpected(id.error());
      }
      auto key = repository->source().key(*id);
      auto snapshot = co_await repository->get_history(key);
      if (!snapshot) co_return base::fail(snapshot.error().display());
      co_return std::move(*snapshot);
    }
    case Kind::kCodex: {
      const bool all_sessions = false;
      auto listed = co_await list_sessions(app, provider, all_sessions);
      if (!listed) co_return std::unexpected(listed.error());
      auto id = resolve_session_id(*listed, requested, codex_identity_alias_kinds());
      if (!id) co_return std::unexpected(id.error());
      auto manager = app.state_ptr<codex_runtime::CodexRuntimeManager>();
      auto read = co_await manager->read_session_history(*id);
      const Repositories* made = co_await repositories();
      if (read || !made->codex) co_return read;
      auto repository = made->codex;
      // The one file of this session, and only what it gained since the last read.
      co_await repository->refresh_appended(runtime_, *id);
      auto local = co_await repository->get_history(repository->source().key(*id));
      if (!local) co_return read;
      co_return std::move(*local);
    }
    default:
      co_return base::fail(unsupported(provider));
  }
}

boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> AgentRuntimeFacade::quota(AgentProvider provider) {
  switch (provider.kind()) {
    case Kind::kClaudeCode: {
      auto probe = kivo_tovik_agent_claude::quota::ClaudeQuotaProbe::make(config_.home, config_.env);
      if (!probe) co_return std::unexpected(TovikError(TovikError::Kind::kOther, probe.error()));
      co_return co_await probe->fetch(runtime_);
    }
    case Kind::kCodex:
      co_return co_await config_.codex->fetch_quota();
    default:
      co_return std::unexpected(TovikError(TovikError::Kind::kOther, unsupported(provider)));
  }
}

boost::asio::awaitable<bool> AgentRuntimeFacade::quota_snapshot_available(AgentProvider provider) {
  if (provider.kind() != Kind::kClaudeCode || !config_.home) co_return false;
  auto path = kivo_tovik_protocol::quota::default_statusline_quota_path(*config_.home);
  auto test = [path] {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
  };
  auto exists = co_await runtime_.spawn_blocking(test);
  co_return exists && *exists;
}

boost::asio::awaitable<base::Result<bool>> AgentRuntimeFacade::enabled_capability_available(
    AppHandle app, AgentProvider provider, AgentCapabilityKind capability, bool force) {
  auto surfaces = co_await discover(force);
  if (!surfaces) co_return std::unexpected(surfaces.error());
  for (const auto& descriptor : *surfaces) {
    if (!(descriptor.provider == provider)) continue;
    if (!agent_integrations::is_surface_enabled(app, provider_key(descriptor.provider), descriptor.kind.text())) {
      continue;
    }
    const auto* entry = descriptor.capability(capability);
    if (entry != nullptr && entry->available) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<base::Status> AgentRuntimeFacade::configure_hooks(AgentProvider provider, bool enable) {
  switch (provider.kind()) {
    case Kind::kClaudeCode: {
      auto edit = claude_hook_edit(installer::InstallTarget{config_.home, config_.bridge_dir}, enable);
      auto done = co_await runtime_.spawn_blocking(edit);
      if (!done) co_return std::unexpected(done.error());
      if (!*done) co_return std::unexpected(done->error());
      co_return base::Status{};
    }
    case Kind::kCodex: {
      base::Result<std::string> done;
      if (enable) {
        done = co_await config_.codex->install_hooks();
      } else {
        done = co_await config_.codex->uninstall_hooks();
      }
      if (!done) co_return std::unexpected(done.error());
      co_return base::Status{};
    }
    default:
      co_return base::fail("Unsupported hook provider: " + std::string(provider.display()));
  }
}

}  // namespace app_lib::agent_runtime
