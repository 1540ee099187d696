// Starting a program clean: the checks before the start and the child's side of it.
// Private to base_process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process/command.h"

namespace base::process::detail {

// A command checked and resolved: the executable's path, argv and the environment, all
// made before the child exists (the child allocates nothing).
class Prepared {
 public:
  // Errors: "<verb> <program>: <cause>".
  [[nodiscard]] static Result<Prepared> make(const Command& command, const std::string& verb);

  [[nodiscard]] const std::string& step() const { return step_; }
  [[nodiscard]] const std::string& executable() const { return executable_; }
  [[nodiscard]] char* const* argv() const { return argv_.data(); }
  [[nodiscard]] char* const* envp() const { return envp_.data(); }
  [[nodiscard]] const char* cwd() const { return cwd_ ? cwd_->c_str() : nullptr; }

  Prepared(Prepared&&) = default;
  Prepared& operator=(Prepared&&) = default;

 private:
  Prepared() = default;

  std::string step_;
  std::string executable_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::optional<std::string> cwd_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// How the child is set up before it executes the program.
struct ExecPlan {
  const Prepared* program = nullptr;
  int stdio[3] = {-1, -1, -1};  // dup2 onto 0, 1, 2; -1 keeps ours. All above stderr.
  // kOwnSession: a session of its own (no controlling terminal), which leads its own
  // group as well.
  enum class Group { kOwnGroup, kOwnSession, kKeep } group = Group::kOwnGroup;
  // A signal the child gets when the thread that started it ends (0: none), and that
  // thread's process: a child whose parent is already gone exits at once.
  int parent_death_signal = 0;
  pid_t parent = 0;
};

// Starts the program as our child (vfork, then a clean exec) and returns 0 or the errno
// of the failure, the exec's own included. A child whose exec failed is reaped before
// this returns.
[[nodiscard]] int spawn_clean(const ExecPlan& plan, pid_t& pid);

// "program not found" and the like for an exec's errno.
[[nodiscard]] std::string exec_failure(int error);

}  // namespace base::process::detail
