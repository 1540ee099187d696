// The agent runtime's registration: the Codex integration (its unavailable stand-in
// unless one is managed), the facade, the Codex runtime manager, the quota and summary
// caches, the start-up reconciliation step and the exit shutdown of the Codex runtime.
#pragma once

#include "app_lib/run.h"

namespace app_lib::agent_runtime {

// Objects already managed (by tests or by a later owner) are kept.
void register_agent_runtime_module(AppOptions& options);

}  // namespace app_lib::agent_runtime
