// The companion page of the shipped `murmex` and the real kivo-hook-bridge: the page sees
// the agent's activity and its approval, answers it through `rpc_call`, and an approval
// whose only viewer leaves gets its at-once answer.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "base/process/run.h"
#include "page_host_fixture.h"

namespace app_lib::window_host::test {
namespace {

constexpr std::string_view kAllowed =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","message":"fine"}}})"
    "\n";

bool socket_accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

struct BridgeRun {
  std::string out;
  std::chrono::steady_clock::time_point ended;
};

// The bridge as Claude Code runs it for a permission request.
BridgeRun permission_request(const Murmex& m, const std::string& session) {
  base::process::Command command;
  command.program = KIVO_HOOK_BRIDGE_BINARY;
  command.args = {"--provider", "claude", "--event", "permission-request"};
  command.env = base::process::Environment::clean();
  command.env.set("HOME", m.home.string()).set("PATH", "/usr/bin:/bin");
  command.input = R"({"session_id":")" + session + R"(","tool_name":"Bash","tool_input":{"command":"rm -r build"}})";
  auto output = base::process::run(command, {.timeout = 150s});
  EXPECT_TRUE(output) << output.error();
  return {output ? output->stdout_data : std::string(), std::chrono::steady_clock::now()};
}

// The first pending request id anywhere in a feed payload.
std::optional<std::string> pending_request(const Value& v) {
  if (v.is_object()) {
    if (v.contains("requestId") && v["requestId"].is_string()) return v["requestId"].get<std::string>();
    for (const auto& [key, member] : v.items()) {
      if (auto found = pending_request(member)) return found;
    }
  } else if (v.is_array()) {
    for (const auto& member : v) {
      if (auto found = pending_request(member)) return found;
    }
  }
  return std::nullopt;
}

class CompanionPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m.token.empty());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!socket_accepts(m.home / ".kivo-hooks" / "kivo.sock") && std::chrono::steady_clock::now() < deadline) {
      (void)m.wait_log("\x01", 20ms);
    }
    ASSERT_TRUE(socket_accepts(m.home / ".kivo-hooks" / "kivo.sock")) << m.log();
    ASSERT_TRUE(m.wait_log("[Drevan]", 20s));
  }
  // Connects a page for "companion" (created by the pet at start) and waits until the
  // window is shown.
  void connect(Page& page) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      page.connect(m, "companion", m.token);
      auto opened = page.next();
      ASSERT_TRUE(opened);
      if (is(opened, "connected")) break;
      std::this_thread::sleep_for(100ms);
    }
    auto state = page.until([](const Value& v) { return v.value("window", "") == "state"; });
    ASSERT_TRUE(state);
    if (!(*state)["visible"].get<bool>()) {
      ASSERT_TRUE(page.until([](const Value& v) { return v.value("window", "") == "shown"; }));
    }
  }
  // Waits for the feed to show a pending request; its id.
  std::string shown_request(Page& page) {
    for (;;) {
      auto feed = page.event("pet-companion-feed-changed");
      if (!feed) return {};
      if (auto id = pending_request((*feed)["payload"])) return *id;
    }
  }

  Murmex m;
};

TEST_F(CompanionPage, SeesTheActivityAndTheApprovalAndAnswersItThroughRpcCall) {
  Page page;
  connect(page);
  if (HasFatalFailure()) return;
  BridgeRun run;
  std::thread agent([&] { run = permission_request(m, "p-1"); });
  std::vector<Value> seen;
  ASSERT_TRUE(page.event("pet-activity-changed"));
  const std::string request = shown_request(page);
  ASSERT_FALSE(request.empty());
  Value params = {{"provider", "claude-code"},
                  {"sessionId", "claude:p-1"},
                  {"requestId", request},
                  {"decision", "allow"},
                  {"reason", "fine"}};
  page.call("answer", "rpc_call", {{"method", "hook.resolve_approval"}, {"params", params}});
  auto answered = page.answer("answer");
  agent.join();
  ASSERT_TRUE(is(answered, "ok")) << (answered ? answered->dump() : "none");
  EXPECT_EQ(run.out, kAllowed);
}

TEST_F(CompanionPage, AWaitingApprovalWhoseOnlyViewerLeavesIsAnsweredWithinASecond) {
  Page page;
  connect(page);
  if (HasFatalFailure()) return;
  BridgeRun run;
  std::thread agent([&] { run = permission_request(m, "v-1"); });
  ASSERT_FALSE(shown_request(page).empty());
  std::this_thread::sleep_for(300ms);  // it waits for an answer meanwhile
  const auto left = std::chrono::steady_clock::now();
  page.command({{"op", "close"}});
  agent.join();
  EXPECT_LT(run.ended - left, 1s);
  // Claude Code's at-once answer is "ask": nothing for the agent to print.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(m.wait_log("hook approval answered at once after its last viewer left"));
  EXPECT_TRUE(m.wait_log("decision=Ask"));
}

TEST_F(CompanionPage, WithNoPageAndNoClientAnApprovalGetsItsAtOnceAnswer) {
  const auto asked = std::chrono::steady_clock::now();
  const BridgeRun run = permission_request(m, "n-1");
  EXPECT_LT(run.ended - asked, 30s);  // not held for the bridge's 120 s
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(m.wait_log("hook approval hidden response provider=Some(\"claude-code\") session_id=claude:n-1"));
}

}  // namespace
}  // namespace app_lib::window_host::test
