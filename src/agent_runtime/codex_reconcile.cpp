// The start-up and enable reconciliations of the managed Codex runtime.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_runtime/codex_reconcile.h"

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/app_handle.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_runtime {
namespace {

constexpr base::log::Target kCodexRuntimeManagerLog{"app_lib::codex_runtime"};
using codex_runtime::CodexRuntimeManager;
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;

boost::asio::awaitable<base::Result<bool>> app_server_available(const AppHandle& app, bool force) {
  auto facade = app.state_ptr<AgentRuntimeFacade>();
  const AgentProvider codex(AgentProvider::Kind::kCodex);
  const kivo_tovik_protocol::agent_surface::AgentCapabilityKind app_server = CapabilityKnown::kAppServer;
  co_return co_await facade->enabled_capability_available(app, codex, app_server, force);
}

boost::asio::awaitable<void> startup_task(AppHandle app, std::shared_ptr<CodexRuntimeManager> manager) {
  auto available = co_await app_server_available(app, false);
  if (!available || !*available) co_return;
  if (auto started = co_await manager->ensure_started(); !started) {
    kCodexRuntimeManagerLog.warn("[CodexRuntime] startup reconciliation failed: {}", started.error());
  }
}

}  // namespace

void reconcile_codex_startup(const AppHandle& app) {
  if (!agent_integrations::is_provider_enabled(app, "codex")) return;
  auto manager = app.state_ptr<CodexRuntimeManager>();
  (void)app.state_ptr<AgentRuntimeFacade>();
  (void)app.runtime().spawn(startup_task(app, std::move(manager)));
}

boost::asio::awaitable<void> reconcile_codex_enabled(AppHandle app, bool enabled) {
  auto manager = app.state_ptr<CodexRuntimeManager>();
  if (!enabled) {
    co_await manager->shutdown();
    co_return;
  }
  auto available = co_await app_server_available(app, true);
  if (available && *available) {
    if (auto started = co_await manager->ensure_started(); !started) {
      kCodexRuntimeManagerLog.warn("[CodexRuntime] enable reconciliation failed: {}", started.error());
    }
    co_return;
  }
  // No enabled Codex surface offers the app server (or discovery failed): stop it.
  co_await manager->shutdown();
}

}  // namespace app_lib::agent_runtime
