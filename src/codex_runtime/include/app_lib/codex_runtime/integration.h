// What the application needs of the Codex integration: its surface discovery, the
// app-server runtime (a JSON-RPC client of a `codex app-server` on the loopback
// interface, with the process when it spawned it), the quota probe and the hook
// installer. The integration itself is a managed object behind this interface
// (agent_runtime::LocalCodexIntegration in the application, fakes in tests).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "kivo_tovik_core/agent_surface.h"
#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/quota.h"
#include "kivo_tovik_protocol/session_query.h"

namespace app_lib::codex_runtime {

using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::session_query::HistorySnapshot;
using kivo_tovik_protocol::session_query::SessionSummary;

// One started runtime. Shared by the manager, which serialises its listings and
// history reads; `kill_server` may be called from any thread.
class CodexAppServerRuntime {
 public:
  virtual ~CodexAppServerRuntime() = default;
  // The address the client is connected to.
  [[nodiscard]] virtual std::string listen_url() const = 0;
  // False once its connection ended (the server died or hung up): the manager then
  // replaces it before the next request.
  [[nodiscard]] virtual bool connected() const { return true; }
  // The app server's thread listing joined with the local rollout files.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<SessionSummary>, TovikError>>
  list_session_summaries() = 0;
  // The thread read through the app server, else from the local rollout files.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<HistorySnapshot, TovikError>> read_session_history(
      std::string session_id) = 0;
  // Stops the client and, when this runtime spawned the server, the server. No failure.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Kills a server this runtime spawned at once (the exit path's last resort when
  // shutdown takes too long); a server it only connected to is left running.
  virtual void kill_server() noexcept = 0;
};

class CodexIntegration {
 public:
  virtual ~CodexIntegration() = default;
  // The Codex surface discovery (command line and desktop); shared, called from any
  // task. Its probes (executables run with a time-out) belong on the blocking pool, as
  // the Claude discovery's do: the facade awaits it on a runtime worker.
  [[nodiscard]] virtual std::shared_ptr<kivo_tovik_core::agent_surface::AgentSurfaceProvider> surface_discovery() = 0;
  // Starts a runtime with the default configuration (connect to a server already
  // listening on the loopback port, else spawn one and connect).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::shared_ptr<CodexAppServerRuntime>, TovikError>>
  start_runtime() = 0;
  // The quota through a short-lived app server.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> fetch_quota() = 0;
  // Writes or removes the managed entries of ~/.codex/hooks.json and removes marked
  // legacy scripts; a description of what was done, or the error text.
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<std::string>> install_hooks() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<std::string>> uninstall_hooks() = 0;
  // Kills every app server this process spawned and still has, whoever holds it (a
  // start under way, a request that hangs): the exit path's last resort. Any thread.
  virtual void kill_spawned_servers() noexcept {}
};

}  // namespace app_lib::codex_runtime
