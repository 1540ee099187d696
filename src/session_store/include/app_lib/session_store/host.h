// The application's host of the agent hook daemon: one long-lived task places the
// bridge, starts the daemon on its socket, publishes it in the HookDaemonSlot, reports
// the start-up service "hook_daemon" and forwards every session event (adoption, route
// aliases, observed sessions, routes and session records, approval routing, the pet,
// the feed and the status light).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/run.h"
#include "app_lib/session_store/bridge_placement.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/mutex.h"
#include "kivo_tovik_core/hooks/daemon.h"
#include "kivo_tovik_protocol/stream.h"

namespace app_lib::session_store {

using kivo_tovik_core::hooks::HookDaemon;
using kivo_tovik_core::hooks::types::SessionEvent;

// The running daemon, registered empty before set-up and filled once by the host task;
// the approval answers clone the handle under the lock. Managed state.
struct HookDaemonSlot {
  base::rt::AsyncMutex mutex;
  std::shared_ptr<HookDaemon> daemon;  // guarded by `mutex`
};

inline constexpr std::string_view kHookDaemonServiceId = "hook_daemon";
inline constexpr std::string_view kHookDaemonServiceLabel = "Hook Daemon";

// Optional managed overrides of the host's defaults (tests and special runs): the
// daemon configuration (default: `~/.kivo-hooks/kivo.sock` of the user's home) and
// where the bridge placement looks.
struct HookHostConfig {
  std::optional<kivo_tovik_core::hooks::DaemonConfig> daemon{};
  BridgePlacementEnv placement{};
};

// The host task body; ends when the daemon's event channel closes or its start failed.
boost::asio::awaitable<void> forward_hook_daemon_events(AppHandle app);

// The event loop over an already started daemon; returns when the channel closes.
boost::asio::awaitable<void> forward_hook_session_events(AppHandle app,
                                                         base::rt::BroadcastReceiver<SessionEvent> receiver,
                                                         std::shared_ptr<HookDaemon> daemon,
                                                         std::vector<kivo_tovik_protocol::SessionRecord> records);
// The same over the daemon's every-event channel (taken with the daemon's start,
// HookDaemon::start_subscribed), which the host task uses: no event is skipped however
// far behind the loop falls, the first bridges' included.
boost::asio::awaitable<void> forward_hook_session_events(AppHandle app, base::rt::Receiver<SessionEvent> receiver,
                                                         std::shared_ptr<HookDaemon> daemon,
                                                         std::vector<kivo_tovik_protocol::SessionRecord> records);

// Registers the HookDaemonSlot (empty), the observed agent sessions (empty), the
// neighbours' stand-ins where none is managed yet, and fills the set-up steps "agent_session_record_store" (creates and manages the
// SessionRecordStore) and "hook_daemon_forwarding" (spawns the host task once).
void register_session_store_module(AppOptions& options);

}  // namespace app_lib::session_store
