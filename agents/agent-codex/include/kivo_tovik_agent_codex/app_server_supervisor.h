// CodexAppServerSupervisor: a `codex app-server --listen <url>` child started by the
// application, checked once after a short wait, and killed with its process group; the
// child asks the kernel to end it when the application ends, however it ends.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_agent_codex/stdio_rpc.h"
#include "kivo_tovik_protocol/error.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace kivo_tovik_agent_codex::app_server_supervisor {

using kivo_tovik_protocol::TovikError;

struct CodexAppServerSupervisorConfig {
  // The executable setting ("auto" resolves through discovery), the discovery for that
  // and for the child's PATH, and the environment the child starts from.
  stdio_rpc::CodexChildConfig child;
  std::string listen_url;
  // Set in list order after PATH (a later pair wins, also over PATH).
  std::vector<std::pair<std::string, std::string>> env;
  // Arguments after "app-server --listen <url>" (the server's caller check).
  std::vector<std::string> extra_args;
  std::chrono::steady_clock::duration startup_wait = std::chrono::milliseconds(250);
  // Standard output and error to the application's (true) or to /dev/null (false).
  bool inherit_output = false;
};

// Owns the spawned process group, shared by its copies: shutdown (or kill_now) ends it,
// and so does dropping the last copy (the group is killed and reaped in the
// background), so a server never outlives the objects that own it. Thread-safe.
class CodexAppServerSupervisor {
 public:
  // Resolves the executable (its error unchanged), spawns it in a process group of its
  // own with standard input on /dev/null, waits `startup_wait` on the runtime's clock
  // and checks it still runs. Errors: kSessionSpawnFailed "spawn codex app-server:
  // <cause>"; "check codex app-server startup: <cause>"; "codex app-server exited
  // immediately" (status 0); "codex app-server exited with <status>".
  [[nodiscard]] static boost::asio::awaitable<std::expected<CodexAppServerSupervisor, TovikError>> start(
      base::rt::Runtime& runtime, CodexAppServerSupervisorConfig config);

  // A server found running (started by an earlier run of ours) taken over as if spawned
  // here: killed with its group by shutdown, kill_now, the last copy's drop and
  // kill_every_spawned_server; waited for (bounded) rather than reaped.
  [[nodiscard]] static CodexAppServerSupervisor adopt(int pid, std::string listen_url);
  // Whether `pid` is a server this process spawned or took over and still holds: another
  // runtime of ours supervises it, so it is reused, not taken over again.
  [[nodiscard]] static bool held_here(int pid);

  // SIGKILL to the group, then reaped on the blocking pool. Every kill signals only the
  // process held: a child of ours not yet reaped, or a server taken over that its pidfd
  // says still runs, never a later process given the same pid. Never fails.
  boost::asio::awaitable<void> shutdown(base::rt::Runtime& runtime);
  // SIGKILL to the group now (not reaped; shutdown does that). Never fails.
  void kill_now() noexcept;

  [[nodiscard]] int pid() const noexcept;
  [[nodiscard]] const std::string& listen_url() const noexcept { return listen_url_; }

  // The process the copies share (defined beside the supervisor only).
  struct Process;

 private:
  CodexAppServerSupervisor(std::shared_ptr<Process> process, std::string listen_url)
      : process_(std::move(process)), listen_url_(std::move(listen_url)) {}
  std::shared_ptr<Process> process_;
  std::string listen_url_;
};

// SIGKILL to every server group spawned in this process and not reaped yet, wherever
// its supervisor is (held by a request that hangs, or a start still under way): the
// exit path's last resort. Never fails; callable from any thread.
void kill_every_spawned_server() noexcept;

}  // namespace kivo_tovik_agent_codex::app_server_supervisor
