// A long-lived child process: write to its stdin, read its stdout by line or chunk,
// wait for it with a timeout, kill it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process/command.h"
#include "base/process/exit_status.h"

namespace base::process {

namespace detail {
class Session;
}  // namespace detail

enum class ChildStderr {
  kDiscard,  // /dev/null
  kInherit,  // the parent's stderr
  kCapture,  // kept up to ChildOptions::stderr_cap, see Child::stderr_data
};

struct ChildOptions {
  ChildStderr stderr_mode = ChildStderr::kDiscard;
  // Unread stdout held at most; beyond it the child blocks until it is read.
  std::size_t stdout_buffer = std::size_t{1} << 20;
  // With kCapture, stderr bytes kept; the rest is read and dropped.
  std::size_t stderr_cap = std::size_t{64} << 10;
};

// Owns a running child started in its own process group. The child's pipes only move
// while a call runs: every blocking call (write_stdin, read_line, read_chunk, wait)
// also feeds queued input, buffers stdout and drains captured stderr, so a child
// talking on several streams cannot deadlock against the caller.
// Destruction kills the group (SIGKILL) if the child has not been reaped and reaps it,
// so no zombie is left; call wait() first for a graceful end.
// Not thread-safe, except that kill() may be called from another thread while one call
// runs. Moved-from handles may only be destroyed or assigned.
class Child {
 public:
  // Starts the child with stdin and stdout as pipes; `command.input`, if set, is queued
  // as the first stdin bytes. Errors as for run(): "run <program>: <cause>".
  [[nodiscard]] static Result<Child> start(const Command& command, const ChildOptions& options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  [[nodiscard]] int pid() const;

  // Queues `data` and blocks until all queued input has been written or `timeout`
  // passed; on timeout the unwritten rest stays queued. "write stdin of <program>:
  // broken pipe" once the child has closed its end, "...: stdin closed" after close_stdin.
  [[nodiscard]] Status write_stdin(std::string_view data, std::chrono::milliseconds timeout);

  // Closes stdin (after the queued input is written), so the child sees end of input.
  void close_stdin();

  // The next line of stdout without its '\n' ('\r' is kept), the last unterminated part
  // at end of stream, then nullopt. Errors: "read stdout of <program>: timed out after
  // <n> ms" (nothing is lost, call again), "...: line longer than <n> bytes" when no '\n'
  // fits the stdout buffer (read_chunk takes it).
  [[nodiscard]] Result<std::optional<std::string>> read_line(std::chrono::milliseconds timeout);

  // Whatever stdout is buffered (at least one byte, waiting for it up to `timeout`), or
  // nullopt at end of stream.
  [[nodiscard]] Result<std::optional<std::string>> read_chunk(std::chrono::milliseconds timeout);

  // Blocks until the child exits and reaps it ("wait for <program>: timed out after
  // <n> ms" leaves it running). Unread stdout stays readable afterwards.
  [[nodiscard]] Result<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Sends SIGKILL to the child's process group; a no-op once the child has been reaped.
  // Does not reap: wait() or the destructor does.
  [[nodiscard]] Status kill();

  // The exit status once the child has been reaped, without blocking.
  [[nodiscard]] std::optional<ExitStatus> exit_status() const;

  // Stderr captured so far (ChildStderr::kCapture) and whether bytes were dropped.
  [[nodiscard]] std::string stderr_data() const;
  [[nodiscard]] bool stderr_truncated() const;

 private:
  explicit Child(std::unique_ptr<detail::Session> session);
  detail::Session& session() const;

  std::unique_ptr<detail::Session> session_;
};

}  // namespace base::process
