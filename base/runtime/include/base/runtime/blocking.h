// Plain-thread waits on the injectable clock: a sleep until a deadline, and a receive
// from any channel receiver that gives up at a deadline. For blocking work (device
// I/O, worker threads) that must be timed on a ManualClock in tests.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime/clock.h"
#include "base/runtime/detail/wait.h"

namespace base::rt {

// Blocks the calling thread until clock.now() >= deadline. Returns at once when the
// deadline has passed.
void blocking_sleep_until(Clock& clock, Clock::TimePoint deadline);
// Blocks the calling thread for `d` of clock time (nothing for d <= 0).
void blocking_sleep(Clock& clock, Clock::Duration d);

// blocking_recv() with a deadline, for every receiver that takes part in select
// (Receiver, OneshotReceiver): the receiver's own result (an item, or nullopt once
// the channel is closed and drained) or Elapsed when the deadline on `clock` came
// first. An item already queued is taken even when the deadline has passed. One
// consumer at a time, as for the receiver's other receive calls.
template <class Rx>
[[nodiscard]] auto blocking_recv_until(Rx& rx, Clock& clock, Clock::TimePoint deadline)
    -> std::expected<typename std::remove_cvref_t<decltype(rx.select_take())>::value_type, Elapsed> {
  for (;;) {
    if (auto item = rx.select_take()) return std::move(*item);
    if (clock.now() >= deadline) return std::unexpected(Elapsed{});
    detail::ThreadWaker waker;
    detail::WaitNode nodes[2];
    for (std::size_t i = 0; i < 2; ++i) {
      nodes[i].waker = &waker;
      nodes[i].branch = i;
    }
    // Either arm answering "ready" means: look again. The nodes withdraw themselves
    // when they go out of scope, before the waker does.
    if (rx.select_arm(nodes[0])) continue;
    if (clock.arm_timer(nodes[1], deadline)) continue;
    (void)waker.wait();
  }
}

// blocking_recv_until with a deadline `d` from now.
template <class Rx>
[[nodiscard]] auto blocking_recv_for(Rx& rx, Clock& clock, Clock::Duration d) {
  return blocking_recv_until(rx, clock, clock.now() + d);
}

}  // namespace base::rt
