// The app-server client on a loopback WebSocket against the scripted server: how many
// notifications per second the reader takes (parse, route, stream events, pet states)
// at realistic sizes, and the round trip of one request ("thread/list", empty answer).
#include <benchmark/benchmark.h>

#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/app_server_client.h"
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

namespace {

namespace asio = boost::asio;
namespace client = kivo_tovik_agent_codex::app_server_client;
using kivo_tovik_agent_codex::testing::ScriptedAppServer;
using kivo_tovik_agent_codex::testing::SendText;
using kivo_tovik_agent_codex::testing::ServerFrame;
using Value = base::json::Value;

constexpr int kBurst = 1000;

asio::awaitable<std::unique_ptr<client::CodexAppServerClient>> start(base::rt::Runtime* runtime, std::string url) {
  client::CodexAppServerClientConfig config;
  config.listen_url = std::move(url);
  config.approval_policy = "untrusted";
  config.sandbox_mode = "read-only";
  auto started = co_await client::CodexAppServerClient::start(*runtime, std::move(config));
  co_return started ? std::move(*started) : nullptr;
}
asio::awaitable<bool> list(client::CodexAppServerClient* c) { co_return (co_await c->list_threads()).has_value(); }
asio::awaitable<void> stop(client::CodexAppServerClient* c) { co_await c->shutdown(); }

// A turn's traffic: short text deltas (about 120 bytes each frame) with, every 20th, a
// finished agent message of about 2 KiB and a command output item.
std::vector<ServerFrame> turn_frames() {
  std::vector<ServerFrame> frames;
  const std::string delta =
      R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"019a-thread","turnId":"u1",)"
      R"("itemId":"msg_1","delta":"Looking at the failing test now"}})";
  const std::string message =
      R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"019a-thread","turnId":"u1","item":)"
      R"({"type":"agentMessage","id":"msg_1","text":")" + std::string(2000, 'a') + R"("}}})";
  const std::string command =
      R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"019a-thread","turnId":"u1","item":)"
      R"({"type":"commandExecution","id":"cmd_1","command":"cargo test","status":"completed",)"
      R"("aggregatedOutput":"running 12 tests\ntest result: ok"}}})";
  for (int i = 0; i < kBurst; ++i) {
    if (i % 20 == 10) {
      frames.emplace_back(SendText{message});
    } else if (i % 20 == 19) {
      frames.emplace_back(SendText{command});
    } else {
      frames.emplace_back(SendText{delta});
    }
  }
  return frames;
}

void run(benchmark::State& state, bool burst) {
  auto server = ScriptedAppServer::start();
  if (!server) {
    state.SkipWithError("no scripted server");
    return;
  }
  std::vector<ServerFrame> frames = burst ? turn_frames() : std::vector<ServerFrame>{};
  (*server)->set_handler([frames](const Value& message) {
    std::vector<ServerFrame> out = frames;
    out.emplace_back(kivo_tovik_agent_codex::testing::SendJson{
        ScriptedAppServer::answer(message, Value::parse(R"({"data":[]})"))});
    return out;
  });
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  base::rt::Runtime runtime(options);
  auto c = runtime.block_on(start(&runtime, (*server)->url()));
  if (!c) {
    state.SkipWithError("client did not start");
    return;
  }
  for (auto _ : state) {
    const bool ok = runtime.block_on(list(c.get()));
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * (burst ? kBurst : 1));
  runtime.block_on(stop(c.get()));
}

void BM_ReaderNotifications(benchmark::State& state) { run(state, true); }
void BM_RequestRoundTrip(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_ReaderNotifications)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
