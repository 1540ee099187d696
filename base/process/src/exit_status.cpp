// Decoding and wording of child exit statuses.
#include "base/process/exit_status.h"

#include <sys/wait.h>

#include <cstring>

namespace base::process {

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) {
    std::string text = "killed by signal " + std::to_string(*signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) text.append(" (SIG").append(abbrev).append(")");
    return text;
  }
  return "unknown exit status";
}

ExitStatus ExitStatus::from_wait_status(int wait_status) noexcept {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}

}  // namespace base::process
