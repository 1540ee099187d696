// The process-wide broadcast that local assistant turns publish their lifecycle events
// on; the loopback API streams it to its clients as server-sent events.
#pragma once

#include <cstddef>
#include <string_view>

#include "app_lib/local_agent/types.h"
#include "base/runtime/broadcast.h"

namespace app_lib::local_agent {

// The server-sent event name of the event's variant: "turnStarted", "delta",
// "toolActivity", "completed", "failed".
[[nodiscard]] std::string_view event_name(const LocalAgentLifecycleEvent& event) noexcept;

inline constexpr std::size_t kLocalAgentEventCapacity = 256;

// The process-wide sender, created on first use with 256 events and never closed. A new
// receiver sees only what is sent after it subscribed; sending with none is no error.
[[nodiscard]] const base::rt::BroadcastSender<LocalAgentLifecycleEvent>& local_agent_events();

}  // namespace app_lib::local_agent
