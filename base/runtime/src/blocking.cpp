// Plain-thread sleeps on the injectable clock.
#include "base/runtime/blocking.h"

namespace base::rt {

void blocking_sleep_until(Clock& clock, Clock::TimePoint deadline) {
  while (clock.now() < deadline) {
    detail::ThreadWaker waker;
    detail::WaitNode node;
    node.waker = &waker;
    if (clock.arm_timer(node, deadline)) return;
    (void)waker.wait();
  }
}

void blocking_sleep(Clock& clock, Clock::Duration d) {
  if (d <= Clock::Duration::zero()) return;
  blocking_sleep_until(clock, clock.now() + d);
}

}  // namespace base::rt
