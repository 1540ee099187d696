// Registers the agent runtime's managed state, set-up step and exit hook.
#include "app_lib/agent_setup/runtime_module.h"

#include "app_lib/agent_quota/overview.h"
#include "app_lib/agent_runtime/codex_integration.h"
#include "app_lib/agent_runtime/codex_reconcile.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/agent_session_conversation/unified.h"
#include "app_lib/codex_runtime/manager.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_runtime {

void register_agent_runtime_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    auto codex = app.try_state<codex_runtime::CodexIntegration>();
    if (!codex) codex = manage_local_codex_integration(app);
    if (!app.try_state<AgentRuntimeFacade>()) app.manage(AgentRuntimeFacade::make_default(app, codex));
    if (!app.try_state<codex_runtime::CodexRuntimeManager>()) {
      app.manage(codex_runtime::new_codex_runtime_state(codex, &app.runtime().clock()));
    }
    if (!app.try_state<agent_quota::AgentQuotaCache>()) app.manage(agent_quota::new_agent_quota_cache_state());
    if (!app.try_state<agent_session_conversation::unified::ProviderSummaryCache>()) {
      app.manage(std::make_shared<agent_session_conversation::unified::ProviderSummaryCache>());
    }
    app.state<SetupSteps>().fill("codex_runtime_reconciliation", [](const AppHandle& handle) {
      reconcile_codex_startup(handle);
      check_codex_hooks_at_startup(handle);
    });
    app.state<ExitHooks>().add("codex_runtime_shutdown", [](const AppHandle& handle) {
      if (auto manager = handle.try_state<codex_runtime::CodexRuntimeManager>()) {
        codex_runtime::shutdown_for_exit(handle.runtime(), handle.runtime().clock(), *manager);
      }
    });
  });
}

}  // namespace app_lib::agent_runtime
