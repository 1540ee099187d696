// The agent process behind a hook: whether a process still runs, when it started, and
// the agent behind the process that ran the bridge. Shared with the hook bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_tovik_core::hooks::session {

// Whether the process `pid` still runs: it exists and, on Linux, is no zombie (a dead
// one its parent has not reaped yet). Another user's process counts as running.
[[nodiscard]] bool process_running(std::uint32_t pid);
// When the process `pid` started, in clock ticks since boot (/proc's field 22): with its
// pid it names one process, not a later one that was given the same pid. None where it
// cannot be read.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// The agent behind `pid`, the process that ran the bridge: `pid` itself, or, when it is
// a shell running a command line that names the bridge (`bridge_name`) without having
// exec'd it (dash's `sh -c`), that shell's parent. None when `pid` does not run, or the
// shell's parent is gone (it was handed to init).
[[nodiscard]] std::optional<std::uint32_t> hook_agent_process(std::uint32_t pid, std::string_view bridge_name);

}  // namespace kivo_tovik_core::hooks::session
