// This machine's desktop families and the blocking wait on an injectable clock.
#include "murmex_desktop/services.h"

#include "base/runtime/clock.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/key_events.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace murmex_desktop {

DesktopServices system_desktop_services() {
  return DesktopServices{.windows = platform::system_window_list(),
                         .workspace = platform::system_workspace(),
                         .accessibility = platform::system_accessibility(),
                         .clipboard = platform::system_clipboard(),
                         .keys = platform::system_key_event_poster(),
                         .clock = std::make_shared<base::rt::RealClock>()};
}

void block_until(base::rt::Clock& clock, std::chrono::steady_clock::time_point deadline) {
  if (clock.now() >= deadline) return;
  base::rt::detail::WaitNode node;
  base::rt::detail::ThreadWaker waker;
  node.waker = &waker;
  if (clock.arm_timer(node, deadline)) return;
  (void)waker.wait();
}

void block_for(base::rt::Clock& clock, std::chrono::steady_clock::duration duration) {
  block_until(clock, clock.now() + duration);
}

}  // namespace murmex_desktop
