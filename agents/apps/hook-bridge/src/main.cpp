// kivo-hook-bridge: run by agent tools once per hook event (and by Claude Code as its
// status-line command). Always ends with status 0 unless the home directory is unknown.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_hook_bridge/app.h"
#include "kivo_hook_bridge/diagnostics.h"
#include "kivo_hook_bridge/log.h"

namespace {

// Writes what it can; a reader that has gone (EPIPE) or any other failure ends the output.
void write_fd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace bridge = kivo_hook_bridge;
  // An agent that closed its end of our output (or timed the hook out) must not end us
  // with a signal: writes then fail with EPIPE and the output simply stops.
  (void)std::signal(SIGPIPE, SIG_IGN);
  const auto start = bridge::steady_clock().now();
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("kivo-hook-bridge");

  std::string out;
  if (bridge::diagnostics::handle_informational_args({args.begin() + 1, args.end()}, out)) {
    write_fd(STDOUT_FILENO, out);
    return 0;
  }
  const char* filter = std::getenv(bridge::log::kFilterEnv.data());
  bridge::log::init(bridge::log::Filter::parse(filter != nullptr ? filter : ""));

  const auto context = bridge::app::RunContext::for_process(args.front());
  const auto end = bridge::app::run(args, start, context, out);
  write_fd(STDOUT_FILENO, out);
  if (end.fatal) {
    write_fd(STDERR_FILENO, *end.fatal + "\n");
    return 1;
  }
  return 0;
}
