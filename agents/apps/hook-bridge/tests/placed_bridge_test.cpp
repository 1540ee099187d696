// The program as built and run from the build tree: `murmex` finds kivo-hook-bridge next
// to its own executable (no source path, no search path), a Claude hook event run
// through that placed file reaches the daemon of the running application, and the
// services this desktop lacks say so at start instead of pretending.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/process/child.h"
#include "base/process/run.h"
#include "base/testing/shipped_program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool placed_socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST(ShippedProgram, FindsThePlacedBridgeCarriesAClaudeEventAndNamesMissingShortcuts) {
  char dir[] = "/tmp/kvpb-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const fs::path home = dir;
  // The README's run: no KIVO_HOOK_BRIDGE_PATH and no bridge on the search path.
  auto env = base::process::Environment::clean();
  env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin");
  env.set("MURMEX_LOCAL_API_DISABLED", "1").set("MURMEX_ASYNC_WORKER_THREADS", "2");
  base::testing::pass_sanitizer_options(env);

  const fs::path placed = fs::path(MURMEX_BINARY).parent_path() / "kivo-hook-bridge";
  ASSERT_TRUE(fs::is_regular_file(placed)) << placed;
  EXPECT_TRUE(fs::equivalent(placed, KIVO_HOOK_BRIDGE_BINARY)) << "the placed bridge is the one this build made";
  EXPECT_NE(fs::status(placed).permissions() & fs::perms::others_exec, fs::perms::none);

  base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
  command.env = env;
  auto child = base::process::Child::start(command, base::testing::capturing_stderr());
  ASSERT_TRUE(child) << child.error();
  const fs::path socket = home / ".kivo-hooks" / "kivo.sock";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!placed_socket_accepts(socket) && std::chrono::steady_clock::now() < deadline && !child->exit_status()) {
    (void)child->read_chunk(10ms);
  }
  ASSERT_TRUE(placed_socket_accepts(socket)) << child->stderr_data();

  // Claude Code runs the placed file by its path, with the hook event on standard input.
  base::process::Command hook{.program = placed.string(), .args = {"--provider", "claude", "--event", "pre_tool_use"}};
  hook.env = env;
  hook.env.set("KIVO_HOOK_BRIDGE_LOG", "kivo_hook_bridge_perf=debug");
  hook.input = R"({"session_id":"placed-1","tool_name":"Bash","tool_input":{"command":"make check"}})";
  auto ran = base::process::run(hook, {.timeout = 30s});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 0);
  EXPECT_NE(ran->stderr_data.find("outcome=response_received"), std::string::npos) << ran->stderr_data;

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait(15s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << base::testing::child_output(*child);
  const std::string& log = child->stderr_data();
  EXPECT_NE(log.find("Hook bridge ready before daemon start: " + placed.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("not found next to the app executable"), std::string::npos) << log;
  EXPECT_NE(log.find("session_id=claude:placed-1"), std::string::npos) << log;
  // No X display in the test's environment: the shortcut service says which one is missing.
  EXPECT_NE(log.find("[StartupService] id=global_shortcuts status=failed message=global shortcuts: not available "
                     "(no X display named (DISPLAY is not set))"),
            std::string::npos)
      << log;
  fs::remove_all(home);
}

}  // namespace
