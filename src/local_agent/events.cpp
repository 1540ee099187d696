// The local agent event broadcast.
#include "app_lib/local_agent/events.h"

namespace app_lib::local_agent {

std::string_view event_name(const LocalAgentLifecycleEvent& event) noexcept {
  static constexpr std::string_view kNames[] = {"turnStarted", "delta", "toolActivity", "completed", "failed"};
  return kNames[event.index()];
}

const base::rt::BroadcastSender<LocalAgentLifecycleEvent>& local_agent_events() {
  // The receiver that comes with the channel is dropped at once: until a stream
  // subscribes, nothing is held for anybody.
  static const base::rt::BroadcastSender<LocalAgentLifecycleEvent> sender =
      base::rt::broadcast<LocalAgentLifecycleEvent>(kLocalAgentEventCapacity).first;
  return sender;
}

}  // namespace app_lib::local_agent
