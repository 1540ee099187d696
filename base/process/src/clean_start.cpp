// Starting children clean: default signals, only stdio, the limits we started with.
#include "clean_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/process/launch.h"
#include "session.h"

extern "C" char** environ;

namespace base::process {
namespace detail {
namespace {

// The limits recorded at start-up, read by children; written once before any child.
std::array<rlimit, RLIM_NLIMITS> g_start_limits{};
std::atomic<bool> g_limits_recorded{false};

// Moves `fd` above stderr (keeping close-on-exec) so that no dup2 onto 0 to 2 in the
// child can overwrite it. Returns -1 on failure with errno set; closes the original.
int raised_above_stderr(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

void close_from(int first, int last_plus_one) {
  if (first >= last_plus_one) return;
  const auto last = static_cast<unsigned>(last_plus_one - 1);
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0U) == 0) return;
  // Kernels before 5.9: one by one up to the descriptor limit.
  rlimit files{};
  int end = last_plus_one;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(end)) {
    end = static_cast<int>(files.rlim_cur);
  }
  for (int fd = first; fd < end; ++fd) (void)::close(fd);
}

// The child's side, between vfork (or fork) and the program: system calls only, no
// allocation, no lock, nothing written but this frame. Reports the errno of a failure
// on `report` and exits 127.
[[noreturn]] void exec_clean(const ExecPlan& plan, int report) noexcept {
  int failure = 0;
  // Dispositions first, while every signal is still blocked: no handler of ours may run
  // here, and an ignored signal would stay ignored in the program.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &defaults, nullptr);
  }
  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) {
      failure = errno;
    } else if (::getppid() != plan.parent) {
      ::_exit(127);  // the parent ended before the request took hold
    }
  }
  for (int target = 0; target < 3 && failure == 0; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) failure = errno;
  }
  if (failure == 0 && plan.program->cwd() != nullptr && ::chdir(plan.program->cwd()) != 0) failure = errno;
  // Its own process group lets a kill reach whatever it starts in turn.
  if (failure == 0 && plan.group == ExecPlan::Group::kOwnGroup && ::setpgid(0, 0) != 0) failure = errno;
  if (failure == 0 && plan.group == ExecPlan::Group::kOwnSession && ::setsid() < 0) failure = errno;
  if (failure == 0) {
    // Nothing but stdio reaches the program, whatever other threads opened without
    // close-on-exec; the report pipe closes itself at the exec.
    close_from(STDERR_FILENO + 1, report);
    close_from(report + 1, INT32_MAX);
    if (g_limits_recorded.load(std::memory_order_acquire)) {
      for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit now{};
        if (::getrlimit(static_cast<__rlimit_resource>(resource), &now) != 0) continue;
        const rlimit& start = g_start_limits[static_cast<std::size_t>(resource)];
        if (now.rlim_cur == start.rlim_cur && now.rlim_max == start.rlim_max) continue;
        rlimit wanted{};
        wanted.rlim_max = std::min(start.rlim_max, now.rlim_max);
        wanted.rlim_cur = std::min(start.rlim_cur, wanted.rlim_max);
        (void)::setrlimit(static_cast<__rlimit_resource>(resource), &wanted);
      }
    }
    sigset_t none;
    ::sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program->executable().c_str(), plan.program->argv(), plan.program->envp());
    failure = errno;
  }
  while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Reads the errno a failed child reported; 0 when it executed the program.
int read_report(int fd) {
  int failure = 0;
  ssize_t got = 0;
  while ((got = ::read(fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got == static_cast<ssize_t>(sizeof failure)) return failure != 0 ? failure : EINVAL;
  return 0;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A close-on-exec pipe whose ends both lie above stderr.
int report_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  for (int& end : ends) {
    end = raised_above_stderr(end);
    if (end < 0) {
      const int error = errno;
      for (int other : ends) {
        if (other > STDERR_FILENO) ::close(other);
      }
      return error;
    }
  }
  return 0;
}

// Blocks every signal in this thread for as long as it lives: a child sharing our
// memory (vfork) must not run one of our handlers before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

Result<Prepared> Prepared::make(const Command& command, const std::string& verb) {
  if (command.program.empty()) return fail(verb, "empty program name");
  Prepared prepared;
  prepared.step_ = verb + " " + command.program;
  const std::string& step = prepared.step_;
  if (command.program.find('\0') != std::string::npos) return fail(step, "program name contains a NUL byte");
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (command.args[i].find('\0') != std::string::npos) {
      return fail(step, "argument " + std::to_string(i + 1) + " contains a NUL byte");
    }
  }
  if (auto bad = command.env.invalid_entry()) return fail(step, *bad);

  if (command.program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(command.program, ec);
    if (ec) return fail(step, describe_errno(ec.value()));
    prepared.executable_ = absolute.native();
  } else {
    const auto path = command.env.get("PATH", environ);
    auto found = path ? find_executable(command.program, *path) : std::nullopt;
    if (!found) return fail(step, "program not found on PATH");
    prepared.executable_ = found->native();
  }

  if (command.working_dir) {
    std::string cwd = command.working_dir->string();
    std::error_code ec;
    if (cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(*command.working_dir, ec)) {
      return fail(step, "working directory `" + cwd + "`: no such directory");
    }
    prepared.cwd_ = std::move(cwd);
  }

  prepared.args_.reserve(command.args.size() + 1);
  prepared.args_.push_back(prepared.executable_);
  prepared.args_.insert(prepared.args_.end(), command.args.begin(), command.args.end());
  prepared.env_ = command.env.resolve(environ);
  for (auto& arg : prepared.args_) prepared.argv_.push_back(arg.data());
  prepared.argv_.push_back(nullptr);
  for (auto& entry : prepared.env_) prepared.envp_.push_back(entry.data());
  prepared.envp_.push_back(nullptr);
  return prepared;
}

std::string exec_failure(int error) {
  switch (error) {
    case ENOENT: return "program not found";
    case EACCES: return "not executable (permission denied)";
    case ENOEXEC: return "not executable (exec format error)";
    default: return describe_errno(error);
  }
}

int spawn_clean(const ExecPlan& plan, pid_t& pid) {
  int report[2];
  if (const int error = report_pipe(report); error != 0) return error;
  pid_t child = -1;
  int vfork_error = 0;
  {
    AllSignalsBlocked blocked;
    // vfork: the child borrows our memory and this thread waits until it has executed
    // the program or exited, so a start costs no copy of our address space and the
    // child can take no lock another thread held (it makes system calls only).
    child = ::vfork();
    if (child == 0) exec_clean(plan, report[1]);
    vfork_error = errno;
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return vfork_error;
  }
  if (const int failure = read_report(report[0]); failure != 0) {
    reap(child);
    return failure;
  }
  pid = child;
  return 0;
}

}  // namespace detail

void record_child_limits() noexcept {
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    rlimit& limit = detail::g_start_limits[static_cast<std::size_t>(resource)];
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) limit = {RLIM_INFINITY, RLIM_INFINITY};
  }
  detail::g_limits_recorded.store(true, std::memory_order_release);
}

Result<int> spawn_owned(const Command& command, bool discard_output, int parent_death_signal) {
  auto prepared = detail::Prepared::make(command, "start");
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::string& step = prepared->step();
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) null_fd = detail::raised_above_stderr(null_fd);
  if (null_fd < 0) return fail(step, "open /dev/null: " + detail::describe_errno(errno));
  detail::ExecPlan plan;
  plan.program = &*prepared;
  plan.stdio[0] = null_fd;
  if (discard_output) plan.stdio[1] = plan.stdio[2] = null_fd;
  plan.parent_death_signal = parent_death_signal;
  plan.parent = ::getpid();
  pid_t pid = -1;
  const int error = detail::spawn_clean(plan, pid);
  ::close(null_fd);
  if (error != 0) return fail(step, detail::exec_failure(error));
  return static_cast<int>(pid);
}

Result<int> launch_detached(const Command& command) {
  auto prepared = detail::Prepared::make(command, "launch");
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::string& step = prepared->step();
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) null_fd = detail::raised_above_stderr(null_fd);
  if (null_fd < 0) return fail(step, "open /dev/null: " + detail::describe_errno(errno));
  // `report` carries the errno of a failed exec; `pid` the program's process id, which
  // the intermediate child writes before it exits.
  int report[2];
  if (const int error = detail::report_pipe(report); error != 0) {
    ::close(null_fd);
    return fail(step, "pipe: " + detail::describe_errno(error));
  }
  int pid_pipe[2];
  if (const int error = detail::report_pipe(pid_pipe); error != 0) {
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return fail(step, "pipe: " + detail::describe_errno(error));
  }
  detail::ExecPlan plan;
  plan.program = &*prepared;
  // Nothing of ours reaches the program: its output is its own business, not our log's.
  plan.stdio[0] = plan.stdio[1] = plan.stdio[2] = null_fd;
  plan.group = detail::ExecPlan::Group::kKeep;

  pid_t intermediate = -1;
  {
    detail::AllSignalsBlocked blocked;
    intermediate = ::fork();
    if (intermediate == 0) {
      // A session of its own, then the program below a parent that exits at once: it is
      // adopted by init (or the session's subreaper), never our child.
      ::close(pid_pipe[0]);
      (void)::setsid();
      const pid_t program = ::fork();
      if (program == 0) detail::exec_clean(plan, report[1]);
      if (program < 0) {
        const int failure = errno;
        (void)!::write(report[1], &failure, sizeof failure);
      } else {
        (void)!::write(pid_pipe[1], &program, sizeof program);
      }
      ::_exit(0);
    }
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(pid_pipe[1]);
  ::close(null_fd);
  if (intermediate < 0) {
    ::close(report[0]);
    ::close(pid_pipe[0]);
    return fail(step, "fork: " + detail::describe_errno(fork_error));
  }
  detail::reap(intermediate);
  pid_t program = -1;
  ssize_t got = 0;
  while ((got = ::read(pid_pipe[0], &program, sizeof program)) < 0 && errno == EINTR) {
  }
  ::close(pid_pipe[0]);
  if (const int failure = detail::read_report(report[0]); failure != 0) {
    return fail(step, detail::exec_failure(failure));
  }
  if (got != static_cast<ssize_t>(sizeof program) || program <= 0) return fail(step, "the program's process id was not reported");
  return static_cast<int>(program);
}

}  // namespace base::process
