// The peer test executables' main, the model server child and Claude Code's command line.
#include "murmex_peer_tests/peer_agents.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "base/process/run.h"

namespace murmex_peer_tests {

namespace {

namespace process = base::process;

PeerEnvironment g_environment;

std::string enter_loopback_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot enter a network namespace (root needed): ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  ::close(fd);
  return up ? std::string() : std::string("bring loopback up: ") + std::strerror(error);
}

// Fills g_environment.cache, or returns why not; `npm_missing` tells the one skippable
// cause (the script's exit status 3).
std::string install_peers(bool& npm_missing) {
  process::Command install{.program = MURMEX_INSTALL_AGENT_PEERS};
  process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto done = process::run(install, options);
  if (!done) return done.error();
  if (done->status.code == 3) {
    npm_missing = true;
    return "npm is not installed: the agent peer tests need it to install the agent tools";
  }
  if (!done->status.success()) {
    return "installing the agent tools failed (" + done->status.describe() + "): " + done->stderr_data;
  }
  std::string path = done->stdout_data;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  g_environment.cache = path;
  return {};
}

}  // namespace

const PeerEnvironment& peer_environment() { return g_environment; }

int run_peer_tests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    bool npm_missing = false;
    std::string failure = install_peers(npm_missing);
    if (failure.empty()) failure = enter_loopback_namespace();
    (npm_missing ? g_environment.skip_reason : g_environment.setup_error) = failure;
  }
  return RUN_ALL_TESTS();
}

std::filesystem::path claude_binary() {
  return g_environment.cache / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

base::Result<std::unique_ptr<ModelServer>> ModelServer::start(Api api, const std::filesystem::path& request_log,
                                                              const std::string& tool_input_json,
                                                              const std::string& final_text) {
  process::Command command{.program = MURMEX_PEER_MODEL_SERVER};
  command.args = {"--api",        api == Api::kMessages ? "messages" : "responses",
                  "--log",        request_log.string(),
                  "--tool-input", tool_input_json,
                  "--final-text", final_text};
  auto child = process::Child::start(command, {.stderr_mode = process::ChildStderr::kInherit});
  if (!child) return std::unexpected(std::move(child.error()));
  auto line = child->read_line(std::chrono::seconds(10));
  if (!line) return base::fail("start model server", line.error());
  if (!line->has_value()) return base::fail("start model server", "ended before listening");
  if (!line->value().starts_with("listening ")) return base::fail("start model server", "said " + line->value());
  std::string port = line->value().substr(10);
  return std::unique_ptr<ModelServer>(new ModelServer(std::move(*child), std::move(port)));
}

std::filesystem::path write_bridge_in_front(const std::filesystem::path& dir, const std::filesystem::path& bridge,
                                            const std::filesystem::path& inputs, bool through_login_bash) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(inputs);
  const std::filesystem::path script = dir / bridge.filename();
  std::ofstream(script, std::ios::binary)
      << "#!/bin/sh\n"
      << "input='" << inputs.string() << "'/$$\n"
      << "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done > \"$input\"\n"
      << (through_login_bash ? "exec /bin/bash -lc '\"$0\" \"$@\" || true' '" : "exec '") << bridge.string()
      << "' \"$@\" < \"$input\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

process::Command claude_print_command(const std::filesystem::path& home, std::string_view model_port,
                                      std::string_view prompt) {
  process::Command command;
  command.program = claude_binary().string();
  command.args = {"-p", std::string(prompt)};
  command.working_dir = home / "work";
  command.env = process::Environment::clean();
  const std::string tmp = (home / "tmp").string();
  command.env.set("PATH", "/usr/local/bin:/usr/bin:/bin").set("HOME", home.string()).set("LANG", "C.UTF-8");
  command.env.set("TMPDIR", tmp)
      .set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::string(model_port))
      .set("ANTHROPIC_API_KEY", "sk-peer-test")
      .set("DISABLE_TELEMETRY", "1")
      .set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
      .set("DISABLE_AUTOUPDATER", "1")
      .set("DISABLE_ERROR_REPORTING", "1")
      .set("CLAUDE_CODE_TMPDIR", tmp);
  return command;
}

}  // namespace murmex_peer_tests
