// The managed Codex runtime kept in step with the saved switches and the discovered
// surfaces: the start-up check and the check after a Codex switch was saved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"

namespace app_lib::agent_runtime {

// The start-up check: when Codex is enabled, a detached task starts the runtime if an
// enabled Codex surface offers "app_server" (cached discovery). Returns at once.
void reconcile_codex_startup(const AppHandle& app);
// After a Codex switch was saved: off stops the runtime; on starts it when an enabled
// surface offers "app_server" (fresh discovery), else stops it. Never fails.
boost::asio::awaitable<void> reconcile_codex_enabled(AppHandle app, bool enabled);

}  // namespace app_lib::agent_runtime
