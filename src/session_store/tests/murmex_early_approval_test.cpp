// The shipped `murmex` in a home holding many Claude Code transcripts, a companion page
// connected as soon as the program serves it, and the real kivo-hook-bridge: an approval
// sent right after the hook socket listens is shown to the page at once, not after the
// transcripts have been read.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>

#include "../../window_host/tests/page_host_fixture.h"
#include "base/process/run.h"

namespace app_lib::session_store {
namespace {

using namespace std::chrono_literals;
using window_host::test::Murmex;
using window_host::test::Page;
using window_host::test::Value;
namespace fs = std::filesystem;

bool socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Claude Code enabled, and a projects folder of transcripts written by the generator.
void many_transcripts(const fs::path& home) {
  fs::create_directories(home / ".config" / "com.murmex.app");
  std::ofstream(home / ".config" / "com.murmex.app" / "settings.json")
      << R"({"agent_provider_integration_config":{"providers":[{"provider":"claude-code",)"
         R"("displayName":"Claude Code","enabled":true,"description":""}],"surfaces":[{"provider":"claude-code",)"
         R"("surface":"cli","displayName":"Claude Code CLI","enabled":true,"description":""}]}})";
  base::process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {GEN_AGENT_LOGS, home.string(), "--size-mib", "300", "--files", "3000"};
  auto made = base::process::run(command, {.timeout = 120s});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error());
}

bool has_pending(const Value& v) {
  if (v.is_object()) {
    if (v.contains("requestId") && v["requestId"].is_string()) return true;
    for (const auto& [key, member] : v.items()) {
      if (has_pending(member)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& member : v) {
      if (has_pending(member)) return true;
    }
  }
  return false;
}

TEST(MurmexEarlyApproval, AnApprovalSentRightAfterTheStartIsShownAtOnce) {
  Murmex m({}, many_transcripts);
  ASSERT_FALSE(m.token.empty());
  const fs::path socket = m.home / ".kivo-hooks" / "kivo.sock";
  // The page connects to "companion" as soon as the window exists.
  Page page;
  for (int attempt = 0; attempt < 200; ++attempt) {
    page.connect(m, "companion", m.token);
    auto opened = page.next();
    ASSERT_TRUE(opened);
    if (window_host::test::is(opened, "connected")) break;
    std::this_thread::sleep_for(50ms);  // polling the window's creation
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!socket_accepts(socket) && std::chrono::steady_clock::now() < deadline) {
    (void)m.wait_log("\x01", 5ms);  // keeps the log pipe moving
  }
  ASSERT_TRUE(socket_accepts(socket)) << m.log();

  base::process::Command command;
  command.program = KIVO_HOOK_BRIDGE_BINARY;
  command.args = {"--provider", "claude", "--event", "permission-request"};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", m.home.string()).set("PATH", "/usr/bin:/bin");
  command.input = R"({"session_id":"early-1","tool_name":"Bash","tool_input":{"command":"rm -r build"}})";
  const auto sent = std::chrono::steady_clock::now();
  std::thread agent([&] { (void)base::process::run(command, {.timeout = 150s}); });
  auto shown = page.until(
      [](const Value& v) {
        return v.is_object() && v.value("event", "") == "pet-companion-feed-changed" && has_pending(v["payload"]);
      },
      60s);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(shown) << m.log();
  std::printf("approval shown %lld ms after it was sent\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  // At once: not after the many transcripts have been read (several seconds here).
  EXPECT_LT(waited, 1s);
  page.command({{"op", "close"}});  // the last viewer leaves: the bridge gets its answer
  agent.join();
}

}  // namespace
}  // namespace app_lib::session_store
