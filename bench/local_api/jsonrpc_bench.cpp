// The JSON-RPC frame's hot paths: a voice level notification from emit_voice_level until a
// WebSocket client on the loopback socket holds it (p50 and p99 over the run), and the
// dispatch of "voice.interaction.update" against an active session.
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

#include "app_lib/headless_windows.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/run.h"
#include "app_lib/service/rpc.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An application with the event bus, the voice session's door to it and the server.
struct Served {
  std::filesystem::path home;
  std::unique_ptr<app_lib::App> app;
  std::shared_ptr<app_lib::local_api::LocalApiServer> server;

  Served() {
    home = std::filesystem::temp_directory_path() / ("murmex-jsonrpc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    app_lib::AppOptions options;
    options.paths = base::Paths::rooted_at(home);
    options.windows = std::make_shared<app_lib::HeadlessWindowHost>();
    options.worker_threads = 2;
    app_lib::transport::register_transport_module(options);
    options.modules.emplace_back([](const app_lib::AppHandle& handle) {
      (void)handle.manage(std::make_shared<app_lib::voice_input::EventBus>(
          app_lib::voice_input::EventBus{app_lib::transport::voice_client_hub(handle)}));
      (void)handle.manage(std::make_shared<app_lib::voice_input::VoiceInputManagerSlot>());
    });
    app = app_lib::App::start(std::move(options));
    auto started = app_lib::local_api::start_server(app->handle(), 0);
    if (!started) base::panic("start server: " + started.error());
    server = *started;
  }
  ~Served() {
    server->stop();
    app->exit();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
};

void BM_VoiceLevelToSocketClient(benchmark::State& state) {
  (void)base::log::init({.level = base::log::Level::warn});
  Served served;
  auto dir = app_lib::application_config_dir(served.app->handle());
  auto token = app_lib::local_api::read_access_token_file(dir.value_or(served.home));
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), served.server->port()});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + token.value_or(""));
  }));
  ws.handshake("127.0.0.1:" + std::to_string(served.server->port()), "/jsonrpc");
  auto bus = app_lib::transport::event_bus(served.app->handle());
  while (bus->ws_clients().empty()) std::this_thread::yield();  // registered after the 101
  const std::optional<std::string> client = bus->ws_clients().front().client_id;
  const auto generation = app_lib::voice_surface::begin_voice_surface();

  std::vector<double> micros;
  beast::flat_buffer buffer;
  for (auto _ : state) {
    const auto at = std::chrono::steady_clock::now();
    app_lib::voice_input::events::emit_voice_level(served.app->handle(), generation, client, "main", 0.42F);
    ws.read(buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count());
    benchmark::DoNotOptimize(buffer.size());
    buffer.consume(buffer.size());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}
BENCHMARK(BM_VoiceLevelToSocketClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DispatchInteractionUpdate(benchmark::State& state) {
  (void)base::log::init({.level = base::log::Level::warn});
  Served served;
  const auto& handle = served.app->handle();
  {
    auto& slot = app_lib::voice_input::manager_slot(handle);
    auto guard = slot.mutex.blocking_lock();
    slot.manager.emplace();
    slot.manager->active.emplace();
    slot.manager->active->session_id = "s-1";
    slot.manager->active->source_window = "main";
  }
  auto params = base::json::parse(R"({"session_id": "s-1", "source_window": "main", "interaction": "push_to_talk",
                                      "duplex": "half", "bargeIn": true})");
  app_lib::service::rpc::RpcState rpc{handle, app_lib::transport::event_bus(handle)};
  for (auto _ : state) {
    app_lib::protocol::JsonRpcRequest request{.method = "voice.interaction.update", .params = *params};
    auto answered = served.app->runtime().block_on(
        app_lib::service::rpc::dispatch_jsonrpc(rpc, app_lib::service::rpc::ClientContext{.client_id = "c"}, request));
    if (!answered) state.SkipWithError(answered.error().message.c_str());
    benchmark::DoNotOptimize(answered);
  }
  state.SetItemsProcessed(state.iterations());
  {
    auto& slot = app_lib::voice_input::manager_slot(handle);
    auto guard = slot.mutex.blocking_lock();
    slot.manager->active.reset();
  }
}
BENCHMARK(BM_DispatchInteractionUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

