// Runs a child process to completion and captures both of its output streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/process/command.h"
#include "base/process/exit_status.h"

namespace base::process {

struct RunOptions {
  // The child (and its whole process group) is killed when it runs longer.
  std::chrono::milliseconds timeout{std::chrono::minutes(1)};
  // At most this many bytes of each stream are kept; the rest is read and dropped so the
  // child never blocks on a full pipe.
  std::size_t stdout_cap = std::size_t{1} << 20;
  std::size_t stderr_cap = std::size_t{1} << 20;
  // The child starts a session of its own instead of only a process group: it has no
  // controlling terminal, so a program that would take the terminal (an interactive
  // shell) cannot stop on it. The timeout still kills its whole group.
  bool own_session = false;
  // A signal the child gets when the calling thread ends (0: none), e.g. SIGKILL for a
  // child that must not outlive a thread that ends with the process.
  int parent_death_signal = 0;
};

struct Output {
  ExitStatus status{};
  std::string stdout_data{};
  bool stdout_truncated = false;  // the child wrote more than stdout_cap bytes
  std::string stderr_data{};
  bool stderr_truncated = false;
};

// Starts `command` in its own process group, feeds `command.input`, reads stdout and
// stderr concurrently and blocks until the child has exited and the output it wrote has
// been read. Output written afterwards by processes it left behind is not waited for.
// A non-zero exit or a signal is not an error: it is in `Output::status`.
// Errors: "run <program>: <cause>", e.g. "program not found on PATH", "not executable
// (permission denied)"; on timeout the group is killed with SIGKILL, the child reaped
// and the result is "run <program>: timed out after <n> ms" (the partial output is lost).
// Thread-safe: concurrent calls from several threads are independent.
[[nodiscard]] Result<Output> run(const Command& command, const RunOptions& options = {});

}  // namespace base::process
