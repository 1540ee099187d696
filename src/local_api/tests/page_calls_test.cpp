// Page calls share the blocking pool with the HTTP procedures: two pages whose calls all
// block still leave a thread for a procedure, and every held call answers once let go. A
// call knows the page it came from: one that runs after its page has left speaks for no
// page.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "../../window_host/tests/page_host_fixture.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/run.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/window_host/host.h"
#include "base/http/client.h"

namespace app_lib::local_api {
namespace {

using window_host::test::Page;
using base::json::Value;
using namespace std::chrono_literals;

// A synchronous command that holds its thread until the gate opens.
struct PoolHoldGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int holding = 0;
  void hold() {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits (bounded) until `n` calls hold a thread; the count then.
  int await_holding(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return holding >= n; });
    return holding;
  }
};

class PagesOnTheBlockingPool : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.paths = home.paths();
    options.windows = window_host::make_loopback_window_host(nullptr);
    options.worker_threads = 2;
    transport::register_transport_module(options);
    options.modules.emplace_back([gate = gate, seen = seen](const AppHandle& app) {
      auto windows = window_host::page_windows(app);
      (void)windows->create("main", {});
      (void)windows->create("second", {});
      auto& table = app.state<ipc::CommandTable>();
      table.add_sync<ipc::NoArgs>("hold", [gate](const ipc::CommandContext&, ipc::NoArgs) {
        gate->hold();
        return base::Result<std::string>(std::string("held"));
      });
      // Who an "rpc_call" made now would speak for: whether its page is connected
      // ("unknown": no page asked), now and once the page has gone.
      table.add_sync<ipc::NoArgs>("who", [seen](const ipc::CommandContext& context, ipc::NoArgs) {
        auto caller = transport::rpc_caller(context, context.window_label);
        std::lock_guard lock(seen->mu);
        seen->answers.push_back(!caller.connected ? "unknown" : caller.connected() ? "connected" : "gone");
        seen->callers.push_back(std::move(caller));
        seen->cv.notify_all();
        return base::Result<bool>(true);
      });
    });
    app = App::start(std::move(options));
    auto started = start_server(app->handle(), 0);
    ASSERT_TRUE(started) << started.error();
    server = *started;
    token = read_access_token_file(home.config_dir()).value_or("");
  }
  void TearDown() override {
    gate->release();
    if (server) server->stop();
    if (app) app->exit();
  }
  std::string page_url(const std::string& label) const {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + "/windows/" + label + "?access_token=" + token;
  }

  // What the "who" calls found, in order.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> answers;
    std::vector<service::rpc::ClientContext> callers;
    bool wait_for(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 30s, [&] { return answers.size() >= n; });
    }
  };

  app_lib::testing::TempHome home;
  std::shared_ptr<PoolHoldGate> gate = std::make_shared<PoolHoldGate>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<App> app;
  std::shared_ptr<LocalApiServer> server;
  std::string token;
};

TEST_F(PagesOnTheBlockingPool, TwoBusyPagesLeaveTheBlockingPoolRoomForAProcedure) {
  Page main;
  Page second;
  main.connect_url(page_url("main"));
  second.connect_url(page_url("second"));
  ASSERT_EQ(main.next(), Value({{"connected", true}}));
  ASSERT_EQ(second.next(), Value({{"connected", true}}));
  // Eight calls each: as many as a page may have running.
  for (int i = 1; i <= 8; ++i) {
    main.call(i, "hold", Value::object());
    second.call(i, "hold", Value::object());
  }
  ASSERT_GE(gate->await_holding(8), 8);
  // All sixteen have reached the server (each counted before it asks for a thread).
  auto windows = window_host::page_windows(app->handle());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (windows->pending_calls() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(windows->pending_calls(), 16u);

  // A procedure of the HTTP API still finds a thread.
  base::http::Client client;
  base::http::Request request;
  request.method = "POST";
  request.url = server->info().base_url + "/rpc/appSettings/getOnboardingStep";
  request.headers.add("Authorization", "Bearer " + token);
  request.total_timeout = 10s;
  auto answered = client.send(request);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200) << answered->body;
  EXPECT_LE(gate->await_holding(0), 8) << "page calls holding pool threads at once";

  // Let go: all sixteen answer, the waiting ones too.
  gate->release();
  for (Page* page : {&main, &second}) {
    std::set<int> ids;
    while (ids.size() < 8) {
      auto answer = page->until([](const Value& v) { return v.contains("id"); });
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["ok"], "held") << answer->dump();
      ids.insert((*answer)["id"].get<int>());
    }
  }
}

// A page that closes while its call waits for a thread (its leaving is handled before the
// call runs, as with a "voice.start" sent right before a reload): the call speaks for a
// page that has gone, so the session it would start has no owner and is not started.
// Before, the window's client (which outlives the page) counted as present. A call whose
// page is still there follows the window's page: gone with it, owned again by one that
// comes back.
TEST_F(PagesOnTheBlockingPool, ACallWhosePageLeftBeforeItRanSpeaksForNobody) {
  auto windows = window_host::page_windows(app->handle());
  Page busy;
  busy.connect_url(page_url("second"));
  ASSERT_EQ(busy.next(), Value({{"connected", true}}));
  {
    Page page;
    page.connect_url(page_url("main"));
    ASSERT_EQ(page.next(), Value({{"connected", true}}));
    page.call(1, "who", Value::object());
    ASSERT_TRUE(page.until([](const Value& v) { return v.contains("id"); }));
    ASSERT_TRUE(seen->wait_for(1));
    EXPECT_EQ(seen->answers[0], "connected");
    // Another page's eight held calls take the page lane's threads; the call waits
    // behind them.
    for (int i = 1; i <= 8; ++i) busy.call(i, "hold", Value::object());
    ASSERT_GE(gate->await_holding(8), 8);
    page.call(2, "who", Value::object());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (windows->pending_calls() < 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(windows->pending_calls(), 9u);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (windows->has_page("main") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(windows->has_page("main"));
  gate->release();
  ASSERT_TRUE(seen->wait_for(2));
  EXPECT_EQ(seen->answers[1], "gone") << "a call run after its page left speaks for a page";
  // The first call's page has gone too; a page that comes back for the window owns what
  // that call left running, not what the late one would have started.
  EXPECT_FALSE(seen->callers[0].connected());
  Page back;
  back.connect_url(page_url("main"));
  ASSERT_EQ(back.next(), Value({{"connected", true}}));
  EXPECT_TRUE(seen->callers[0].connected());
  EXPECT_FALSE(seen->callers[1].connected());
}

}  // namespace
}  // namespace app_lib::local_api
