// How a child process ended: its exit code or the signal that terminated it.
#pragma once

#include <optional>
#include <string>

namespace base::process {

// Exactly one of `code` and `signal` is set, except when another part of the program
// reaped the child first (SIGCHLD ignored): then neither is and the status is unknown.
struct ExitStatus {
  std::optional<int> code{};    // exit code when the child exited by itself
  std::optional<int> signal{};  // signal number when a signal terminated it

  [[nodiscard]] bool success() const noexcept { return code == 0; }

  // "exit code 3", "killed by signal 9 (SIGKILL)" or "unknown exit status".
  [[nodiscard]] std::string describe() const;

  // Decodes a status word from waitpid.
  [[nodiscard]] static ExitStatus from_wait_status(int wait_status) noexcept;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

}  // namespace base::process
