// AgentRuntimeFacade: the one entry to the coding-agent integrations: surface
// discovery (cached for 30 s), each provider's sessions and histories, its quota, and
// the managed hook entries. Also the status records the pages read.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/codex_runtime/integration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"
#include "base/runtime/rwlock.h"
#include "kivo_tovik_core/agent_surface.h"
#include "kivo_tovik_protocol/quota.h"
#include "kivo_tovik_protocol/session_query.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace kivo_tovik_agent_claude::repository {
class ClaudeJsonlSessionRepository;
}  // namespace kivo_tovik_agent_claude::repository

namespace kivo_tovik_agent_codex::repository {
class CodexJsonlSessionRepository;
}  // namespace kivo_tovik_agent_codex::repository

namespace app_lib::agent_runtime {

using kivo_tovik_core::agent_surface::AgentSurfaceProvider;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::agent_surface::AgentCapabilityAvailability;
using kivo_tovik_protocol::agent_surface::AgentCapabilityKind;
using kivo_tovik_protocol::agent_surface::AgentSurfaceDescriptor;
using kivo_tovik_protocol::agent_surface::SessionIdentityAliasKind;
using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::session_query::HistorySnapshot;
using kivo_tovik_protocol::session_query::SessionSummary;

struct AgentCapabilityStatus {
  std::string capability;
  bool available = false;
  std::optional<std::string> preferred_target_id;
  std::optional<std::string> unavailable_reason;
  std::vector<std::string> affected_surfaces;
  friend bool operator==(const AgentCapabilityStatus&, const AgentCapabilityStatus&) = default;
};

struct AgentSurfaceStatus {
  std::string provider;
  std::string surface;
  std::string display_name;
  bool installed = false;
  bool enabled = false;  // false as built; the caller fills it from the switches
  std::optional<std::string> target_id;
  std::optional<std::string> version;
  std::optional<std::string> provenance;
  std::vector<AgentCapabilityStatus> capabilities;
  friend bool operator==(const AgentSurfaceStatus&, const AgentSurfaceStatus&) = default;
};

struct CliStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  friend bool operator==(const CliStatus&, const CliStatus&) = default;
};

constexpr auto json_record(base::json::Tag<AgentCapabilityStatus>) {
  using namespace base::json;
  using R = AgentCapabilityStatus;
  return record<R>("AgentCapabilityStatus", field("capability", &R::capability), field("available", &R::available),
                   field("preferredTargetId", &R::preferred_target_id),
                   field("unavailableReason", &R::unavailable_reason),
                   field("affectedSurfaces", &R::affected_surfaces));
}
constexpr auto json_record(base::json::Tag<AgentSurfaceStatus>) {
  using namespace base::json;
  using R = AgentSurfaceStatus;
  return record<R>("AgentSurfaceStatus", field("provider", &R::provider), field("surface", &R::surface),
                   field("displayName", &R::display_name), field("installed", &R::installed),
                   field("enabled", &R::enabled), field("targetId", &R::target_id), field("version", &R::version),
                   field("provenance", &R::provenance), field("capabilities", &R::capabilities));
}
constexpr auto json_record(base::json::Tag<CliStatus>) {
  using namespace base::json;
  using R = CliStatus;
  return record<R>("CliStatus", field("installed", &R::installed), field("path", &R::path),
                   field("version", &R::version));
}

// The wire name of a surface, capability, reason or provenance kind: its serialised
// text ("cli", "app_server", "not_installed", "known_location") or a custom kind's own.
template <class Known>
[[nodiscard]] std::string enum_name(const kivo_tovik_protocol::OpenEnum<Known>& value) {
  return std::string(value.text());
}

// "claude-code", "codex", else "unknown".
[[nodiscard]] std::string_view provider_key(const AgentProvider& provider) noexcept;
// A descriptor as the pages see it: only the first target counts.
[[nodiscard]] AgentSurfaceStatus surface_status(const AgentSurfaceDescriptor& descriptor);

// The alias kinds a requested identity may match besides the session id: the first
// three built-in kinds (thread id, conversation id, transcript path).
[[nodiscard]] std::vector<SessionIdentityAliasKind> codex_identity_alias_kinds();
// The one session whose id, or an alias of one of `kinds`, equals `requested`. Errors:
// "Agent session identity <requested> was not found", "... is ambiguous".
[[nodiscard]] base::Result<std::string> resolve_session_id(const std::vector<SessionSummary>& summaries,
                                                           std::string_view requested,
                                                           const std::vector<SessionIdentityAliasKind>& kinds);

inline constexpr std::chrono::seconds kDiscoveryFresh{30};

struct CachedDiscovery {
  std::vector<AgentSurfaceDescriptor> surfaces;
  base::rt::Clock::TimePoint discovered_at;
};

// What a facade is built from; `make_default` fills it for the running application.
struct AgentRuntimeConfig {
  // Consulted by discovery in this order.
  std::vector<std::shared_ptr<AgentSurfaceProvider>> providers;
  // The home whose Claude sessions, settings and status-line cache are read; none
  // leaves the Claude repositories out and fails the Claude hooks.
  std::optional<std::filesystem::path> home;
  // Where kivo-hook-bridge sits for the hook commands (the executable's directory).
  std::optional<std::filesystem::path> bridge_dir;
  std::shared_ptr<codex_runtime::CodexIntegration> codex;
  // The environment the Claude quota probe reads its token limits from.
  base::EnvLookup env = base::process_env();
  // The discovery cache's clock; null uses the runtime's.
  std::shared_ptr<base::rt::Clock> clock{};
};

// One per process, shared; every operation may run concurrently from any task. The
// discovery cache's lock is held only to check, copy or replace, never across a
// provider, repository or runtime call. Writes no log lines of its own.
class AgentRuntimeFacade {
 public:
  AgentRuntimeFacade(base::rt::Runtime& runtime, AgentRuntimeConfig config);
  ~AgentRuntimeFacade();
  AgentRuntimeFacade(const AgentRuntimeFacade&) = delete;
  AgentRuntimeFacade& operator=(const AgentRuntimeFacade&) = delete;

  // Claude then Codex surface discovery, the application's home and the directory of
  // the running executable.
  [[nodiscard]] static std::shared_ptr<AgentRuntimeFacade> make_default(
      const AppHandle& app, std::shared_ptr<codex_runtime::CodexIntegration> codex);

  // The cached surfaces while fresh (under 30 s), else every provider's in order. A
  // failing provider fails the whole discovery with its text and leaves the cache.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<AgentSurfaceDescriptor>>> discover(bool force);
  boost::asio::awaitable<void> invalidate_discovery();

  // Claude from its repositories (the live one for `live_only`), Codex through the
  // CodexRuntimeManager (which may start the app server); where that fails (no codex,
  // a server that does not start), from the rollout files alone, unless they hold no
  // session. Errors: "Claude session repository is unavailable", "Unsupported Agent
  // provider: <display>", the source's text.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> list_sessions(
      AppHandle app, AgentProvider provider, bool live_only);
  // The history of the one session `requested` names (id or alias); for Codex from the
  // rollout files when the runtime cannot answer.
  [[nodiscard]] boost::asio::awaitable<base::Result<HistorySnapshot>> history(AppHandle app, AgentProvider provider,
                                                                            std::string requested);
  // The provider's quota probe.
  [[nodiscard]] boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> quota(AgentProvider provider);
  // Claude only: whether the status-line quota cache file exists (tested on the
  // blocking pool; any failure answers false).
  [[nodiscard]] boost::asio::awaitable<bool> quota_snapshot_available(AgentProvider provider);
  // Whether a discovered surface of `provider` that is enabled in the switches offers
  // `capability` as available.
  [[nodiscard]] boost::asio::awaitable<base::Result<bool>> enabled_capability_available(
      AppHandle app, AgentProvider provider, AgentCapabilityKind capability, bool force);
  // Installs (enable) or removes the managed hook entries of Claude Code or Codex.
  // Errors: "Unsupported hook provider: <display>", the installer's text.
  [[nodiscard]] boost::asio::awaitable<base::Status> configure_hooks(AgentProvider provider, bool enable);

  [[nodiscard]] const AgentRuntimeConfig& config() const noexcept { return config_; }

 private:
  using Repository = kivo_tovik_agent_claude::repository::ClaudeJsonlSessionRepository;
  base::rt::Clock& clock() const;

  // The session repositories, made on first use on the blocking pool (their directories
  // come from the agents' homes, which may wait for the login shell): the facade is made
  // while the application starts, which must not wait for that shell.
  struct Repositories {
    std::once_flag once;
    std::atomic<bool> made{false};
    std::shared_ptr<Repository> claude;
    std::shared_ptr<Repository> claude_live;
    // The Codex rollout files, read when no app server answers; none without a home.
    std::shared_ptr<kivo_tovik_agent_codex::repository::CodexJsonlSessionRepository> codex;
  };
  [[nodiscard]] boost::asio::awaitable<Repositories*> repositories();

  base::rt::Runtime& runtime_;
  AgentRuntimeConfig config_;
  std::shared_ptr<Repositories> repositories_ = std::make_shared<Repositories>();
  base::rt::AsyncRwLock discovery_lock_;
  std::optional<CachedDiscovery> discovery_cache_;  // guarded by discovery_lock_
};

}  // namespace app_lib::agent_runtime
