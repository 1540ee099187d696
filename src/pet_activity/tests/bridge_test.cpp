// The real kivo-hook-bridge against the host task with the real companion: an approval
// that someone can see (a local API client connected, or a pet window shown) waits in the
// feed for the user's answer; one nobody can see gets its at-once answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../../tests/app_fixture.h"
#include "../../tests/hook_host_fixture.h"
#include "app_lib/pet_activity/tracker.h"
#include "app_lib/pet_floating/window.h"
#include "app_lib/pet_setup/module.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/session_store/approval_answers.h"
#include "app_lib/session_store/host.h"
#include "app_lib/startup_service.h"
#include "app_lib/transport/event_bus.h"
#include "base/process/run.h"
#include "base/runtime/runtime.h"

namespace app_lib::pet_activity {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class CompanionBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.paths = home.paths();
    windows = std::make_shared<platform::fake::FakeWindows>();
    options.windows = std::make_shared<PlatformWindowHost>(windows);
    options.worker_threads = 2;
    const std::filesystem::path dir = home.dir;
    options.modules.emplace_back([dir](const AppHandle& handle) {
      handle.manage(app_lib::testing::hook_host_in(dir, KIVO_HOOK_BRIDGE_BINARY));
    });
    transport::register_transport_module(options);
    pet_floating::register_pet_module(options, {.start_display_watcher = false});
    session_store::register_session_store_module(options);
    app = App::start(std::move(options));
    ASSERT_TRUE(eventually([this] {
      auto service = app->handle().state<startup_service::StartupServiceRegistry>().get(
          session_store::kHookDaemonServiceId);
      return service && service->status == startup_service::StartupServiceStatus::ready;
    }));
  }
  void TearDown() override {
    if (app) app->exit();
  }

  // The bridge as Claude Code runs it for a permission request; its standard output.
  std::string permission_request(const std::string& session) const {
    base::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(KIVO_HOOK_BRIDGE_BINARY) + " --provider claude --event permission-request"};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.dir.string());
    command.input = R"({"session_id":")" + session + R"(","tool_name":"Bash","tool_input":{"command":"rm -r build"}})";
    base::process::RunOptions options;
    options.timeout = 150s;
    auto output = base::process::run(command, options);
    EXPECT_TRUE(output) << output.error();
    return output ? output->stdout_data : std::string();
  }

  std::optional<CompanionMessageItem> pending_for(const std::string& session) const {
    for (const auto& item : companion_feed(app->handle()).items) {
      if (item.session_id == session && item.request && item.status == CompanionMessageStatus::pending) return item;
    }
    return std::nullopt;
  }

  // Answers the shown request as the page would, once it is in the feed.
  void answer_when_shown(const std::string& session) {
    std::optional<CompanionMessageItem> shown;
    ASSERT_TRUE(eventually([&] { return (shown = pending_for(session)).has_value(); }));
    auto params = base::json::parse(R"({"provider":"claude-code","sessionId":")" + session + R"(","requestId":")" +
                                    shown->request->request_id + R"(","decision":"allow","reason":"fine"})");
    ASSERT_TRUE(params);
    auto answered = app->runtime().block_on(session_store::resolve_hook_approval(app->handle(), *params));
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_TRUE(eventually([&] {
      for (const auto& item : companion_feed(app->handle()).items) {
        if (item.request && item.request->request_id == shown->request->request_id) {
          return item.status == CompanionMessageStatus::resolved;
        }
      }
      return false;
    }));
  }

  std::vector<std::string> pet_events() const {
    std::vector<std::string> out;
    for (const auto& e : windows->emitted()) {
      if (e.event == kActivityChangedEvent || e.event == kFeedChangedEvent) out.push_back(e.event);
    }
    return out;
  }

  app_lib::testing::TempHome home;
  std::shared_ptr<platform::fake::FakeWindows> windows;
  std::unique_ptr<App> app;
};

// The index of the first `name` in `list`; the list's size when absent.
std::size_t first(const std::vector<std::string>& list, const std::string& name) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), name) - list.begin());
}

constexpr std::string_view kAllowed =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","message":"fine"}}})"
    "\n";

TEST_F(CompanionBridgeTest, WithAClientConnectedTheApprovalWaitsForTheAnswer) {
  pet_floating::hide_pet_window(app->handle());
  auto client = transport::event_bus(app->handle())->ws().register_client({.client_id = "page"});
  (void)windows->take_emitted();
  std::string out;
  std::thread agent([&] { out = permission_request("c-1"); });
  answer_when_shown("claude:c-1");
  agent.join();
  EXPECT_EQ(out, kAllowed);
  // The pet waits first, then the request is shown: to the pages and to the socket client.
  EXPECT_LT(first(pet_events(), std::string(kActivityChangedEvent)), first(pet_events(), std::string(kFeedChangedEvent)));
  std::vector<std::string> methods;
  while (auto message = client.try_recv()) {
    if (auto* event = std::get_if<protocol::JsonRpcEvent>(&message->payload)) methods.push_back(event->method);
  }
  EXPECT_LT(first(methods, "pet.activity_changed"), first(methods, "pet.companion_feed_changed"));
}

TEST_F(CompanionBridgeTest, WithThePetWindowShownTheApprovalWaitsForTheAnswer) {
  ASSERT_TRUE(pet_floating::pet_window_shown(app->handle()));
  std::string out;
  std::thread agent([&] { out = permission_request("w-1"); });
  answer_when_shown("claude:w-1");
  agent.join();
  EXPECT_EQ(out, kAllowed);
}

TEST_F(CompanionBridgeTest, WithNobodyToSeeItTheApprovalGetsItsAtOnceAnswer) {
  pet_floating::hide_pet_window(app->handle());
  const auto started = std::chrono::steady_clock::now();
  const std::string out = permission_request("n-1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // not held for the bridge's 120 s
  EXPECT_EQ(out.find("allow"), std::string::npos) << out;
  EXPECT_FALSE(pending_for("claude:n-1"));
}

}  // namespace
}  // namespace app_lib::pet_activity
