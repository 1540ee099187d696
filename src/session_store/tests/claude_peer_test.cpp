// The real Claude Code, offline against the scripted model server, runs its hooks through
// the real kivo-hook-bridge into the application's own hook host: an approval the user
// allows with the command's prefix rule becomes Claude Code allow rules, and the next
// run of the same command asks no permission at all.
//
// The executable's main (murmex_peer_tests::run_peer_tests) installs the pinned agent
// tools and enters a network namespace with only loopback up before any thread starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/session_store/approval_answers.h"
#include "app_lib/session_store/host.h"
#include "app_lib/startup_service.h"
#include "base/process/run.h"
#include "fake_pet.h"
#include "kivo_tovik_agent_claude/installer.h"
#include "murmex_peer_tests/hook_reports.h"
#include "murmex_peer_tests/peer_agents.h"

namespace app_lib::session_store {
namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using namespace std::chrono_literals;
using base::json::Value;
using murmex_peer_tests::ModelServer;
using murmex_peer_tests::ReportListener;
using startup_service::StartupServiceStatus;

constexpr auto kAgentLimit = 90s;
constexpr const char* kPrompt = "Run the command, please.";
constexpr const char* kFinalText = "Peer model finished.";
constexpr const char* kCommand = "echo approved-output | tee written.txt";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The application with the session store host in the test's temporary home: the pet is
// on, so Claude Code's permission requests wait in the companion feed for the user's
// answer; the host places the bridge in `home`/bin as beside its executable.
class ClaudePeerHostTest : public testing::AppTest {
 protected:
  void SetUp() override {
    const auto& peers = murmex_peer_tests::peer_environment();
    if (!peers.skip_reason.empty()) GTEST_SKIP() << peers.skip_reason;
    ASSERT_TRUE(peers.setup_error.empty()) << peers.setup_error;
    fs::create_directories(home.dir / "work");
    fs::create_directories(home.dir / "tmp");

    pet = std::make_shared<FakePet>(true);
    AppOptions options;
    const fs::path dir = home.dir;
    options.modules.emplace_back([pet_ptr = pet, dir](const AppHandle& app_handle) {
      app_handle.manage<PetCompanion>(pet_ptr);
      auto config = std::make_shared<HookHostConfig>();
      config->placement.current_exe = [dir]() -> base::Result<fs::path> { return dir / "bin" / "murmex"; };
      config->placement.env = base::map_env({{"KIVO_HOOK_BRIDGE_PATH", KIVO_HOOK_BRIDGE_BINARY}});
      config->placement.login_shell = dir / "no-shell";
      app_handle.manage(config);
    });
    register_session_store_module(options);
    start(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<startup_service::StartupServiceSnapshot> service;
    while (std::chrono::steady_clock::now() < deadline) {
      service = handle().state<startup_service::StartupServiceRegistry>().get(kHookDaemonServiceId);
      if (service && service->status != StartupServiceStatus::pending) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(service && service->status == StartupServiceStatus::ready)
        << (service ? service->message.value_or("") : "no hook daemon service");
  }

  void TearDown() override {
    if (app) app->exit();
  }

  // `claude -p` in the background; the bridge's reports of its hooks go to `reports`.
  std::future<base::Result<process::Output>> start_claude(const ReportListener& reports) const {
    process::Command command = murmex_peer_tests::claude_print_command(home.dir, server->port(), kPrompt);
    command.env.set("KIVO_TOVIK_HOOK_REPORT", "udp").set("KIVO_TOVIK_HOOK_REPORT_ADDR", reports.address());
    auto run = [command] {
      process::RunOptions options;
      options.timeout = kAgentLimit;
      return process::run(command, options);
    };
    return std::async(std::launch::async, std::move(run));
  }

  // The first approval waiting in the companion feed, or nullopt once the run ended
  // without one.
  std::optional<CompanionMessageItem> next_pending(std::future<base::Result<process::Output>>& run) const {
    const auto deadline = std::chrono::steady_clock::now() + kAgentLimit + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& item : pet->feed()) {
        if (item.request && item.status == CompanionMessageStatus::kPending) return item;
      }
      if (run.wait_for(10ms) == std::future_status::ready) return std::nullopt;
    }
    ADD_FAILURE() << "claude neither asked nor ended";
    return std::nullopt;
  }

  // Answers the waiting request as the user would through hook.resolve_approval.
  base::Result<Value> answer(const CompanionMessageItem& item, const char* decision,
                             std::optional<Value> updated_input) {
    Value params{{"provider", "claude"},
                 {"sessionId", item.session_id},
                 {"requestId", item.request->request_id},
                 {"decision", decision},
                 {"reason", "answered by the peer test"}};
    if (updated_input) params["updatedInput"] = *updated_input;
    return app->runtime().block_on(resolve_hook_approval(handle(), params));
  }

  // The run's end: it finished normally with the model's final text.
  static void expect_finished(std::future<base::Result<process::Output>>& run) {
    auto output = run.get();
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_TRUE(output->status.success()) << output->status.describe() << "\nstdout:\n"
                                          << output->stdout_data << "\nstderr:\n"
                                          << output->stderr_data;
    EXPECT_NE(output->stdout_data.find(kFinalText), std::string::npos) << output->stdout_data;
  }

  // The hook events the bridge completed, by name.
  static std::set<std::string> completed_events(const ReportListener& reports) {
    std::set<std::string> out;
    for (const auto& report : reports.drain()) {
      if (report.stage == "bridge.complete" && report.event_type) {
        out.emplace(kivo_tovik_protocol::hook::event_type_name(*report.event_type));
      }
    }
    return out;
  }

  std::shared_ptr<FakePet> pet;
  std::unique_ptr<ModelServer> server;
};

// Run 1 asks; the user allows with the prefix rule "tee", which writes exactly the two
// Bash rules into Claude Code's settings beside our hooks; run 2 of the same command
// asks nothing and writes the file.
TEST_F(ClaudePeerHostTest, AnAllowWithThePrefixRuleStopsTheNextPermissionRequest) {
  auto started = ModelServer::start(ModelServer::Api::kMessages, home.dir / "model-requests.jsonl",
                                    base::json::write(Value{{"command", kCommand}, {"description", "Write a file"}}),
                                    kFinalText);
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);
  // Our hooks name the bridge the host placed.
  auto installed = kivo_tovik_agent_claude::installer::install({.home = home.dir, .bridge_dir = home.dir / "bin"});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const fs::path settings = home.dir / ".claude" / "settings.json";
  auto ours = base::json::parse(read_file(settings));
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(ours->contains("hooks"));
  ASSERT_FALSE(ours->contains("permissions"));

  const ReportListener first_reports;
  auto first = start_claude(first_reports);
  const auto asked = next_pending(first);
  if (!asked) {
    expect_finished(first);
    FAIL() << "claude asked no permission for " << kCommand;
  }
  EXPECT_EQ(asked->request->tool_name, "Bash");
  auto resolved = answer(*asked, "allow", Value{{"prefixRule", "tee"}});
  if (!resolved) {
    ADD_FAILURE() << resolved.error();
    (void)answer(*asked, "deny", std::nullopt);  // lets the waiting bridge go
  }
  expect_finished(first);
  EXPECT_TRUE(completed_events(first_reports).contains("PermissionRequest"));
  EXPECT_EQ(read_file(home.dir / "work" / "written.txt"), "approved-output\n");

  auto written = base::json::parse(read_file(settings));
  ASSERT_TRUE(written.has_value());
  // Our hooks and status line as installed, and the two rules; nothing else.
  std::set<std::string> keys;
  for (const auto& [key, value] : written->items()) {
    keys.insert(key);
    if (key != "permissions") {
      EXPECT_EQ(value, (*ours)[key]) << key;
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"hooks", "permissions", "statusLine"}));
  EXPECT_EQ((*written)["permissions"], (Value{{"allow", Value::array({"Bash(tee)", "Bash(tee *)"})}}));

  fs::remove(home.dir / "work" / "written.txt");
  const std::size_t feed_before = pet->feed().size();
  const ReportListener second_reports;
  auto second = start_claude(second_reports);
  if (const auto again = next_pending(second)) {
    ADD_FAILURE() << "asked again: " << again->request->tool_name;
    (void)answer(*again, "deny", std::nullopt);
  }
  expect_finished(second);
  const auto events = completed_events(second_reports);
  EXPECT_TRUE(events.contains("PostToolUse"));
  EXPECT_FALSE(events.contains("PermissionRequest"));
  const auto feed = pet->feed();
  EXPECT_TRUE(std::none_of(feed.begin() + static_cast<std::ptrdiff_t>(feed_before), feed.end(),
                           [](const CompanionMessageItem& item) { return item.request.has_value(); }));
  EXPECT_EQ(read_file(home.dir / "work" / "written.txt"), "approved-output\n");
}

}  // namespace
}  // namespace app_lib::session_store

// Installs the agent tools and enters the namespace before any thread starts.
int main(int argc, char** argv) { return murmex_peer_tests::run_peer_tests(argc, argv); }
