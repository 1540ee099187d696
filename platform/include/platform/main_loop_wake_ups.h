// How often a main loop's thread woke from waiting: a sleeping loop is told from one that
// looks by its own count, also where the kernel's context switches are not the program's
// alone (under an emulator).
#pragma once

#include <cstdint>

namespace platform {

// The wake-ups of `MainLoop::run_main_loop` on the calling thread so far (each return from
// waiting for work or for the earliest timed task, whatever woke it).
[[nodiscard]] std::uint64_t main_loop_wake_ups() noexcept;

}  // namespace platform
