// LocalCodexIntegration: the Codex integration: surface discovery, the managed app-server
// runtime (a server on the loopback WebSocket reused or spawned, behind a capability
// token), the quota probe and the hooks file (written, then trusted through a
// short-lived `codex app-server`), with the start-up service "codex_hooks" saying
// whether Codex runs our hooks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app_lib/app_handle.h"
#include "app_lib/codex_runtime/integration.h"
#include "app_lib/run.h"
#include "kivo_tovik_agent_codex/stdio_rpc.h"

namespace kivo_tovik_agent_codex::discovery {
class CodexSurfaceDiscovery;
}  // namespace kivo_tovik_agent_codex::discovery

namespace app_lib::agent_runtime {

using kivo_tovik_protocol::TovikError;

inline constexpr std::string_view kCodexHooksService = "codex_hooks";
inline constexpr std::string_view kCodexHooksLabel = "Codex Hooks";
// The capability token of the app server we start, in the data directory.
inline constexpr std::string_view kCodexTokenFileName = "codex-app-server.token";

struct CodexIntegrationConfig {
  // The home whose .codex/hooks.json is edited; none fails the hooks with "no home dir".
  std::optional<std::filesystem::path> home;
  // Where kivo-hook-bridge sits (the executable's directory).
  std::optional<std::filesystem::path> bridge_dir;
  // The working directory the trust step asks Codex about: the data directory.
  std::filesystem::path data_dir;
  // The codex children (trust step, quota probe, app server): executable, discovery,
  // environment.
  kivo_tovik_agent_codex::stdio_rpc::CodexChildConfig child;
  // Where the managed app server listens.
  std::string app_server_url{"ws://127.0.0.1:15731"};

  // For the running application: its home, data directory and executable's directory.
  [[nodiscard]] static CodexIntegrationConfig for_app(const AppHandle& app);
};

// Managed state; every call may run from any task. File edits and Codex children run on
// the blocking pool.
class LocalCodexIntegration final : public codex_runtime::CodexIntegration {
 public:
  LocalCodexIntegration(AppHandle app, CodexIntegrationConfig config);

  [[nodiscard]] std::shared_ptr<kivo_tovik_core::agent_surface::AgentSurfaceProvider> surface_discovery() override;
  // Connects to a server listening with our token, else spawns one (see
  // kivo_tovik_agent_codex::app_server_runtime); the start's error otherwise.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<codex_runtime::CodexAppServerRuntime>, TovikError>>
  start_runtime() override;
  [[nodiscard]] boost::asio::awaitable<std::expected<codex_runtime::QuotaSnapshot, TovikError>> fetch_quota() override;
  // Writes the hooks, then has Codex trust exactly ours. The file stays when trusting
  // fails: the result then carries a warning and "codex_hooks" is marked failed with the
  // cause; ready when Codex trusts all seven.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> install_hooks() override;
  // Removes ours (Codex's trust entries stay); "codex_hooks" becomes deferred.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::string>> uninstall_hooks() override;
  void kill_spawned_servers() noexcept override;
  // The read-only check of the start-up: whether Codex lists our entries as trusted;
  // marks "codex_hooks" ready or failed.
  boost::asio::awaitable<void> check_hooks();

  [[nodiscard]] const CodexIntegrationConfig& config() const noexcept { return config_; }

 private:
  AppHandle app_;
  CodexIntegrationConfig config_;
  std::shared_ptr<kivo_tovik_agent_codex::discovery::CodexSurfaceDiscovery> discovery_;
};

// Manages a LocalCodexIntegration for the running application, both as itself and as
// the CodexIntegration; returns it.
std::shared_ptr<codex_runtime::CodexIntegration> manage_local_codex_integration(const AppHandle& app);

// Manages a LocalCodexIntegration for the running application (before the agent
// runtime module, which keeps an integration already managed).
void register_codex_integration(AppOptions& options);

// The start-up part of "codex_runtime_reconciliation": with Codex enabled and a
// LocalCodexIntegration managed, a detached check_hooks. Returns at once.
void check_codex_hooks_at_startup(const AppHandle& app);

}  // namespace app_lib::agent_runtime
