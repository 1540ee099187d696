// The spawned app server: forked and run with explicit arguments in a process group of
// its own (the npm launcher and the server it starts die together) that ends with us, the
// start-up check, kill and reap.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/app_server_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/process/exit_status.h"
#include "base/process/launch.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/agent_homes.h"

extern char** environ;

namespace kivo_tovik_agent_codex::app_server_supervisor {

namespace {

// A descriptor of `pid` that goes on naming that process after it has ended, however its
// pid is reused (none where the kernel has no pidfd_open: before 5.3).
int open_pidfd(int pid) noexcept {
  if (pid <= 0) return -1;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Whether the process behind `pidfd` has ended (the descriptor reads as ready then).
bool pidfd_ended(int pidfd) noexcept {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// Whether `pid` still runs: it exists and is not a zombie waiting for its parent.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

struct CodexAppServerSupervisor::Process {
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // The last holder gone (a supervisor dropped, a start abandoned half way): the server
  // goes with it, so nothing we spawned outlives our use of it.
  ~Process();

  // SIGKILL to the server and its group, only while it is still the process we hold: a
  // child of ours not reaped yet (its pid stays taken until we reap it), or a server
  // taken over whose pidfd says it still runs. Call with `mu` held.
  void kill_locked() noexcept;
  // Marks the process reaped (or gone). Call with `mu` held.
  void reaped();

  std::mutex mu;
  int pid = -1;  // -1 once reaped; a child of ours is reaped only with `mu` held
  int pidfd = -1;
  bool adopted = false;  // found running, not spawned here: killed but never reaped
};

namespace {

// Every server spawned or taken over here and not reaped yet, whatever task or object
// holds it; killed through its Process, so a kill never outlives the process it was for.
struct Spawned {
  std::mutex mu;
  std::unordered_map<int, std::weak_ptr<CodexAppServerSupervisor::Process>> processes;
};
Spawned& spawned_servers() {
  static Spawned* spawned = new Spawned;  // never destroyed: used up to the very exit
  return *spawned;
}
void remember_spawned(const std::shared_ptr<CodexAppServerSupervisor::Process>& process) {
  auto& spawned = spawned_servers();
  std::lock_guard lock(spawned.mu);
  spawned.processes[process->pid] = process;
}
void forget_spawned(int pid) {
  auto& spawned = spawned_servers();
  std::lock_guard lock(spawned.mu);
  spawned.processes.erase(pid);
}

// The kernel sends a parent-death signal when the thread that forked the child ends, not
// the process: servers are forked on one thread that lives as long as the process.
void on_spawner_thread(const std::function<void()>& job) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> jobs;
  };
  static Spawner* spawner = [] {
    auto* made = new Spawner;  // never destroyed: the thread uses it up to the exit
    std::thread([made] {
      for (;;) {
        std::packaged_task<void()> next;
        {
          std::unique_lock lock(made->mu);
          made->cv.wait(lock, [made] { return !made->jobs.empty(); });
          next = std::move(made->jobs.front());
          made->jobs.pop_front();
        }
        next();
      }
    }).detach();
    return made;
  }();
  std::packaged_task<void()> task([&job] { job(); });
  auto done = task.get_future();
  {
    std::lock_guard lock(spawner->mu);
    spawner->jobs.push_back(std::move(task));
  }
  spawner->cv.notify_one();
  done.get();
}

// Blocks until the child `pid` of ours has ended, without reaping it (so its pid stays
// taken, and a kill meanwhile still reaches it alone).
void wait_until_ended(int pid) noexcept {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

void CodexAppServerSupervisor::Process::kill_locked() noexcept {
  if (pid <= 0) return;
  if (adopted) {
    // Not our child: its parent may have reaped it and its pid named another program
    // since. Only a pidfd still open on it tells; without one, its group as before.
    if (pidfd >= 0) {
      if (pidfd_ended(pidfd)) return;
      (void)::kill(-pid, SIGKILL);
      (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      return;
    }
  } else if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  // A child of ours not reaped yet: its pid and group id cannot name anything else.
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
}

void CodexAppServerSupervisor::Process::reaped() {
  if (pid > 0) forget_spawned(pid);
  pid = -1;
  if (pidfd >= 0) ::close(pidfd);
  pidfd = -1;
}

CodexAppServerSupervisor::Process::~Process() {
  if (pid <= 0) return;
  kill_locked();
  forget_spawned(pid);
  if (pidfd >= 0) ::close(pidfd);
  if (adopted) return;  // not ours to reap
  // Nothing else can reach this process any more: the reap needs no lock.
  std::thread([pid = pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void kill_every_spawned_server() noexcept {
  std::vector<std::shared_ptr<CodexAppServerSupervisor::Process>> held;
  {
    auto& spawned = spawned_servers();
    std::lock_guard lock(spawned.mu);
    for (const auto& [pid, process] : spawned.processes) {
      if (auto alive = process.lock()) held.push_back(std::move(alive));
    }
  }
  for (const auto& process : held) {
    std::lock_guard lock(process->mu);
    process->kill_locked();
  }
}

namespace {

using Kind = TovikError::Kind;

TovikError other_error(std::string text) { return TovikError(Kind::kOther, std::move(text)); }

struct SpawnOutcome {
  std::shared_ptr<CodexAppServerSupervisor::Process> process;
  std::string error;
};

struct Resolved {
  std::string executable;
  base::process::Environment env;
};

// Blocks (resolution probes the candidates, the agents' homes may wait for the login shell).
std::expected<Resolved, TovikError> resolve_program(const CodexAppServerSupervisorConfig& config) {
  const discovery::AgentCapabilityKind kind = discovery::surface::CapabilityKnown::kAppServer;
  auto executable = discovery::resolve_codex_executable(config.child.codex_bin, kind, config.child.discovery);
  if (!executable) return std::unexpected(other_error(executable.error()));
  Resolved resolved{std::move(*executable), config.child.env};
  kivo_tovik_core::agent_homes::export_login_shell_homes(resolved.env);
  return resolved;
}

SpawnOutcome spawn_child(const CodexAppServerSupervisorConfig& config, const std::string& executable,
                         base::process::Environment env) {
  if (auto path = discovery::runtime_path_for_executable(executable, config.child.discovery.home)) {
    env.set("PATH", *path);
  }
  for (const auto& [name, value] : config.env) env.set(name, value);
  if (auto bad = env.invalid_entry()) return {nullptr, *bad};

  std::string program = executable;
  if (program.find('/') == std::string::npos) {
    auto found = base::process::find_executable(program, env.get("PATH", environ).value_or(""));
    if (!found) return {nullptr, "executable " + program + " not found"};
    program = found->string();
  }
  // A clean start (default signals, only stdio, the limits murmex was started with) that
  // ends with us, however we end (SIGKILL included): the child asks for SIGTERM when its
  // parent thread goes, which lets a launcher (the npm one) end the server it started.
  // The kernel ties that signal to the forking thread, so every start forks on one thread
  // that lives as long as the process.
  base::process::Command command{.program = program, .args = {"app-server", "--listen", config.listen_url}};
  command.args.insert(command.args.end(), config.extra_args.begin(), config.extra_args.end());
  command.env = std::move(env);
  base::Result<int> started = base::fail("start " + program, "not started");
  on_spawner_thread([&] { started = base::process::spawn_owned(command, !config.inherit_output, SIGTERM); });
  if (!started) return {nullptr, started.error()};
  // Owned from here: a start that fails or is dropped kills what it spawned.
  auto process = std::make_shared<CodexAppServerSupervisor::Process>();
  process->pid = *started;
  process->pidfd = open_pidfd(*started);  // our child, not reaped: still this process
  remember_spawned(process);
  return {std::move(process), {}};
}

}  // namespace

boost::asio::awaitable<std::expected<CodexAppServerSupervisor, TovikError>> CodexAppServerSupervisor::start(
    base::rt::Runtime& runtime, CodexAppServerSupervisorConfig config) {
  // The job may outlive this frame (a start abandoned at exit): it owns its copy.
  std::function<std::expected<Resolved, TovikError>()> resolve_job =
      [config = std::make_shared<const CodexAppServerSupervisorConfig>(config)] { return resolve_program(*config); };
  auto resolved = co_await runtime.spawn_blocking(std::move(resolve_job));
  if (!resolved) co_return std::unexpected(other_error(resolved.error()));
  if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
  SpawnOutcome spawned = spawn_child(config, (*resolved)->executable, std::move((*resolved)->env));
  if (!spawned.process) {
    co_return std::unexpected(TovikError(Kind::kSessionSpawnFailed, "spawn codex app-server: " + spawned.error));
  }
  std::shared_ptr<Process> process = std::move(spawned.process);
  co_await base::rt::sleep(runtime.clock(), config.startup_wait);
  int status = 0;
  pid_t waited = -1;
  int wait_error = 0;
  {
    std::lock_guard lock(process->mu);
    waited = ::waitpid(process->pid, &status, WNOHANG);
    wait_error = errno;
    if (waited > 0) process->reaped();
  }
  if (waited < 0) {
    co_return std::unexpected(other_error("check codex app-server startup: " + std::string(std::strerror(wait_error))));
  }
  if (waited > 0) {
    const auto exit = base::process::ExitStatus::from_wait_status(status);
    if (exit.success()) co_return std::unexpected(other_error("codex app-server exited immediately"));
    co_return std::unexpected(other_error("codex app-server exited with " + exit.describe()));
  }
  co_return CodexAppServerSupervisor(std::move(process), std::move(config.listen_url));
}

bool CodexAppServerSupervisor::held_here(int pid) {
  // The listening process may be the launcher's child: each spawned server leads a
  // process group of its own, so its group names the server we hold.
  int group = -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : line.substr(close + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent >> group;
  }
  auto& spawned = spawned_servers();
  std::lock_guard lock(spawned.mu);
  return spawned.processes.contains(pid) || (group > 0 && spawned.processes.contains(group));
}

CodexAppServerSupervisor CodexAppServerSupervisor::adopt(int pid, std::string listen_url) {
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->adopted = true;
  // Opened now, while the server just found listening is the process at that pid.
  process->pidfd = open_pidfd(pid);
  remember_spawned(process);
  return CodexAppServerSupervisor(std::move(process), std::move(listen_url));
}

void CodexAppServerSupervisor::kill_now() noexcept {
  if (!process_) return;
  std::lock_guard lock(process_->mu);
  process_->kill_locked();
}

int CodexAppServerSupervisor::pid() const noexcept {
  if (!process_) return -1;
  std::lock_guard lock(process_->mu);
  return process_->pid;
}

boost::asio::awaitable<void> CodexAppServerSupervisor::shutdown(base::rt::Runtime& runtime) {
  if (!process_) co_return;
  std::shared_ptr<Process> process = process_;
  std::function<void()> reap = [process] {
    int pid = -1;
    int pidfd = -1;
    {
      std::lock_guard lock(process->mu);
      pid = process->pid;
      pidfd = process->pidfd >= 0 ? ::dup(process->pidfd) : -1;
      process->kill_locked();
    }
    if (pid <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    if (process->adopted) {
      // Not our child: its own parent reaps it; it is gone once it can take no signal.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, 2000) < 0 && errno == EINTR && std::chrono::steady_clock::now() < deadline) {
        }
      } else {
        while (running(pid) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (pidfd >= 0) ::close(pidfd);
      std::lock_guard lock(process->mu);
      process->reaped();
      return;
    }
    if (pidfd >= 0) ::close(pidfd);
    // Waited for without reaping, then reaped under the lock a kill takes: no kill can
    // come between the reap and the process being marked gone.
    wait_until_ended(pid);
    std::lock_guard lock(process->mu);
    if (process->pid != pid) return;  // another shutdown reaped it meanwhile
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->reaped();
  };
  auto done = co_await runtime.spawn_blocking(std::move(reap));
  (void)done;
}

}  // namespace kivo_tovik_agent_codex::app_server_supervisor
