// The session store's view of the pet and companion window, over the activity tracker,
// the live session list and the pet configuration.
#pragma once

#include <memory>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/app_handle_fwd.h"

namespace app_lib::pet_activity {

// Whether an approval the companion shows may wait for the user: the pet is enabled and
// someone can see it (a pet window is shown, or a local API WebSocket client is
// connected). Otherwise the approval gets its at-once answer.
[[nodiscard]] bool hook_preview_enabled(const AppHandle& app);

// The active session details of the enabled providers among `providers` (Codex, then
// Claude Code), from the 5 s cache or the agent runtime's listings.
[[nodiscard]] boost::asio::awaitable<std::vector<session_store::ActiveSessionDetail>> load_known(
    AppHandle app, std::vector<session_store::AgentProvider> providers);

// The companion the session store calls; holds the application handle (let go with the
// managed state at exit).
[[nodiscard]] std::shared_ptr<session_store::PetCompanion> make_pet_companion(const AppHandle& app);

}  // namespace app_lib::pet_activity
