// A page over the loopback server's socket, against an application with a few commands of
// its own: raw answers as one binary message right after their header, errors as the
// command gives them, events both ways, a close request, and a call whose page left.
#include <atomic>
#include <iostream>
#include <list>
#include <set>

#include "../../tests/app_fixture.h"
#include "app_lib/floater/floater.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/run.h"
#include "app_lib/window_host/host.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "base/testing/held_memory.h"
#include "page_host_fixture.h"

namespace app_lib::window_host::test {
namespace {

constexpr std::size_t kPreviewBytes = std::size_t{16} << 20;

// Answers once released.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> started{false};
};

boost::asio::awaitable<base::Result<std::string>> held_call(std::shared_ptr<Gate> gate, ipc::CommandContext c) {
  gate->started = true;
  while (!gate->open) co_await base::rt::sleep(c.app.runtime().clock(), std::chrono::milliseconds(5));
  co_return std::string("late");
}

class PageSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions options;
    options.paths = home.paths();
    options.windows = make_loopback_window_host(nullptr);
    options.worker_threads = 2;
    options.modules.emplace_back([gate = gate](const AppHandle& app) {
      auto windows = page_windows(app);
      (void)windows->create("main", {});
      auto& table = app.state<ipc::CommandTable>();
      table.add_sync<ipc::NoArgs>("preview", [](const ipc::CommandContext&, ipc::NoArgs) {
        std::string bytes(kPreviewBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        return base::Result<ipc::RawBody>(ipc::RawBody{std::move(bytes)});
      });
      table.add_sync<ipc::NoArgs>("who", [](const ipc::CommandContext& c, ipc::NoArgs) {
        return base::Result<std::string>(c.window_label);
      });
      table.add_sync<ipc::NoArgs>("coded", [](const ipc::CommandContext&, ipc::NoArgs) -> base::Status {
        return base::fail(R"({"code":"AUTH_UNAVAILABLE"})");
      });
      table.add_async<ipc::NoArgs>("held", [gate](ipc::CommandContext c, ipc::NoArgs) { return held_call(gate, c); });
      (void)app.manage(std::make_shared<floater::PageEventListeners>());
      app.state<floater::PageEventListeners>().listen("page-ready", [](const AppHandle& handle, const Value& payload) {
        (void)handle.windows().emit_to("main", "ready-heard", base::json::write(payload));
      });
    });
    app = App::start(std::move(options));
    auto started = local_api::start_server(app->handle(), 0);
    ASSERT_TRUE(started) << started.error();
    server = *started;
    murmex.port = server->port();
    murmex.token = local_api::read_access_token_file(home.config_dir()).value_or("");
  }
  void TearDown() override {
    gate->open = true;
    if (server) server->stop();
    if (app) app->exit();
  }

  app_lib::testing::TempHome home;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<App> app;
  std::shared_ptr<local_api::LocalApiServer> server;
  // Only its port, token and URLs: the application runs in this process.
  struct Address {
    std::uint16_t port = 0;
    std::string token;
  } murmex;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(murmex.port) + "/windows/main?access_token=" + murmex.token; }
};

TEST_F(PageSocket, CallsEventsAndCloseRequestsOfOnePage) {
  Page page;
  page.connect_url(url());
  ASSERT_EQ(page.next(), Value({{"connected", true}}));

  page.call("a", "who", nullptr);
  EXPECT_EQ(page.answer("a"), Value::parse(R"({"id":"a","ok":"main"})"));
  page.call(2, "coded", Value::object());
  EXPECT_EQ(page.answer(2), Value::parse(R"({"id":2,"error":{"code":"AUTH_UNAVAILABLE"}})"));
  page.call(3, "nope", Value::object());
  EXPECT_EQ(page.answer(3), Value::parse(R"({"id":3,"error":"command nope not found"})"));
  page.call(4, "preview", Value::object());
  EXPECT_EQ(page.answer(4), Value::parse(R"({"id":4,"binary":16777216})"));
  auto bytes = page.next();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Value::parse(R"({"binary":16777216,"head":"00070e151c232a31"})"));
  page.send(std::string("[1,2]"));
  auto refused = page.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "invalid message: expected a JSON object");

  // A page event reaches its listener, which answers with an event to the page.
  page.send({{"event", "page-ready"}, {"payload", {{"n", 1}}}});
  auto heard = page.event("ready-heard");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["payload"], Value::parse(R"({"n":1})"));

  // A close request hides the window: the close handling decides, the page is told.
  page.send({{"window", "close"}});
  EXPECT_TRUE(page.until([](const Value& v) { return v.value("window", "") == "hidden"; }));
  EXPECT_FALSE(*page_windows(app->handle())->is_visible("main"));
}

TEST_F(PageSocket, ACallWhosePageLeftRunsToItsEndAndLeavesNothingBehind) {
  auto windows = page_windows(app->handle());
  EXPECT_FALSE(windows->had_page("main"));
  {
    Page page;
    page.connect_url(url());
    ASSERT_EQ(page.next(), Value({{"connected", true}}));
    page.call(1, "held", Value::object());
    for (int i = 0; i < 2000 && !gate->started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gate->started);
    EXPECT_EQ(windows->pending_calls(), 1u);
    page.command({{"op", "close"}});
    ASSERT_TRUE(page.until([](const Value& v) { return v.contains("closed"); }));
  }
  for (int i = 0; i < 2000 && windows->has_page("main"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(windows->has_page("main"));
  EXPECT_TRUE(windows->had_page("main"));  // the page that left still counts as connected once
  gate->open = true;
  for (int i = 0; i < 2000 && windows->pending_calls() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(windows->pending_calls(), 0u);
}

TEST_F(PageSocket, CallsPastEightOfOnePageInFlightAreRefusedAtOnce) {
  Page page;
  page.connect_url(url());
  ASSERT_EQ(page.next(), Value({{"connected", true}}));
  for (int i = 1; i <= 9; ++i) page.call(i, "held", Value::object());
  EXPECT_EQ(page.answer(9),
            Value::parse(R"({"id":9,"error":"busy: 8 calls of this page are running; send the next one after an answer"})"));
  gate->open = true;
  // The eight held calls answer, in whatever order they end.
  std::set<int> answered;
  while (answered.size() < 8) {
    auto answer = page.until([](const Value& v) { return v.contains("id"); });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], "late") << answer->dump();
    answered.insert((*answer)["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  page.call(10, "who", nullptr);
  EXPECT_EQ(page.answer(10), Value::parse(R"({"id":10,"ok":"main"})"));
}

// What this process holds, in KiB (its resident memory; under a sanitizer the bytes in use).
long held_kib() { return base::testing::held_memory_kib(); }

TEST_F(PageSocket, APageThatReadsNothingHoldsLittleAndIsClosedOnceAnEventFindsNoRoom) {
  base::log::testing::CaptureSink sink;
  auto windows = page_windows(app->handle());
  std::list<Page> pages;  // the stalled pages, connected in turn
  const auto stalled_page = [&] {
    Page& page = pages.emplace_back();
    page.connect_url(url());
    EXPECT_EQ(page.next(), Value({{"connected", true}}));
    EXPECT_TRUE(page.next());  // the window's state
    page.command({{"op", "stall"}});
    for (int i = 0; i < 2000 && !windows->has_page("main"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(windows->has_page("main"));
  };
  ASSERT_NO_FATAL_FAILURE(stalled_page());
  const long before = held_kib();
  // Levels lose their oldest; they alone never close the page.
  for (int i = 0; i < 300'000; ++i) (void)windows->emit_to("main", "voice-input-level", R"({"level":0.5})");
  EXPECT_FALSE(sink.contains("reads too slowly"));
  // Other events, until one finds no room. A page that answers no ping and takes no data
  // is closed 10 s after it stalled: where that came first (an emulated or a loaded
  // machine), a fresh stalled page takes them.
  for (int round = 0; round < 3 && !sink.contains("reads too slowly"); ++round) {
    if (!windows->has_page("main")) {
      EXPECT_TRUE(sink.contains("[Window] page main stopped answering pings: closing") ||
                  sink.contains("[Window] page main took no data for 10 s: closing"));
      ASSERT_NO_FATAL_FAILURE(stalled_page());
    }
    for (int i = 0; i < 100'000; ++i) (void)windows->emit_to("main", "dashboard-stats-changed", R"({"n":1})");
  }
  const long grown = held_kib() - before;
  std::cout << "Memory growth over 300000 levels and 100000 other events to a page that reads nothing: " << grown
            << " KiB\n";
  EXPECT_LT(grown, 16 * 1024);
  EXPECT_TRUE(sink.contains("[Window] page main reads too slowly (1024 frames queued): closing"));
  for (int i = 0; i < 4000 && windows->has_page("main"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(windows->has_page("main"));
}

}  // namespace
}  // namespace app_lib::window_host::test
