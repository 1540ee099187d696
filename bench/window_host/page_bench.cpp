// The loopback window host's hot paths over real loopback sockets: a command call from a
// page until its answer is back (p50 and p99 over the run), and one event to every window
// until each of ten pages holds it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app_lib/ipc/command_table.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/run.h"
#include "app_lib/window_host/host.h"
#include "base/check.h"
#include "base/log.h"
#include "base/paths.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr int kPages = 10;

// An application on the loopback window host with ten windows, one small command and the
// server.
struct Served {
  std::filesystem::path home;
  std::unique_ptr<app_lib::App> app;
  std::shared_ptr<app_lib::local_api::LocalApiServer> server;
  std::string token;

  Served() {
    home = std::filesystem::temp_directory_path() / ("murmex-page-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    app_lib::AppOptions options;
    options.paths = base::Paths::rooted_at(home);
    options.windows = app_lib::window_host::make_loopback_window_host(nullptr);
    options.worker_threads = 2;
    options.modules.emplace_back([](const app_lib::AppHandle& handle) {
      auto windows = app_lib::window_host::page_windows(handle);
      for (int i = 0; i < kPages; ++i) (void)windows->create("page-" + std::to_string(i), {});
      handle.state<app_lib::ipc::CommandTable>().add_sync<app_lib::ipc::NoArgs>(
          "bench_echo", [](const app_lib::ipc::CommandContext& c, app_lib::ipc::NoArgs) {
            return base::Result<std::string>(c.window_label);
          });
    });
    app = app_lib::App::start(std::move(options));
    auto started = app_lib::local_api::start_server(app->handle(), 0);
    if (!started) base::panic("start server: " + started.error());
    server = *started;
    auto dir = app_lib::application_config_dir(app->handle());
    token = app_lib::local_api::read_access_token_file(dir.value_or(home)).value_or("");
  }
  ~Served() {
    server->stop();
    app->exit();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
};

struct PageSocket {
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  PageSocket(asio::io_context& io, const Served& served, const std::string& label) : ws(io) {
    ws.next_layer().connect({asio::ip::address_v4::loopback(), served.server->port()});
    ws.handshake("127.0.0.1:" + std::to_string(served.server->port()),
                 "/windows/" + label + "?access_token=" + served.token);
    ws.read(buffer);  // the window's state
    buffer.consume(buffer.size());
  }
  ~PageSocket() {
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }
};

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PageCommandRoundTrip(benchmark::State& state) {
  (void)base::log::init({.level = base::log::Level::warn});
  Served served;
  asio::io_context io;
  PageSocket page(io, served, "page-0");
  const std::string call = R"({"id":1,"command":"bench_echo"})";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto at = std::chrono::steady_clock::now();
    page.ws.text(true);
    page.ws.write(asio::buffer(call));
    page.ws.read(page.buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count());
    benchmark::DoNotOptimize(page.buffer.size());
    page.buffer.consume(page.buffer.size());
  }
  percentiles(state, micros);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventToTenPages(benchmark::State& state) {
  (void)base::log::init({.level = base::log::Level::warn});
  Served served;
  asio::io_context io;
  std::vector<std::unique_ptr<PageSocket>> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<PageSocket>(io, served, "page-" + std::to_string(i)));
  const std::string payload = R"({"sessions":[{"provider":"claude-code","sessionId":"s-1","state":"working"}]})";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto at = std::chrono::steady_clock::now();
    (void)served.app->handle().windows().emit_all("pet-activity-changed", payload);
    for (auto& page : pages) {
      page->ws.read(page->buffer);
      page->buffer.consume(page->buffer.size());
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count());
  }
  percentiles(state, micros);
  state.SetItemsProcessed(state.iterations() * kPages);
}
BENCHMARK(BM_EventToTenPages)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
