// Pieces shared by the main-thread queues of this library.
#pragma once

#include <string_view>

#include "platform/main_thread.h"

namespace platform::detail {

// The error of a post or a loop start once the loop has stopped.
inline constexpr std::string_view kLoopStopped = "the main event loop has stopped";

// Runs one task; a task that throws is a programming error and stops the program.
void run_task(MainTask& task);

}  // namespace platform::detail
