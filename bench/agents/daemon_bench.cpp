// Load on the hook daemon: 1,000 clients connected at once, each sending one
// tool-permission envelope over the real socket; half are decided by the policy, half
// wait for an answer the benchmark gives as the application would.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"
#include "kivo_tovik_core/hooks/frame_io.h"
#include "kivo_tovik_protocol/frame.h"

namespace {

namespace hooks = kivo_tovik_core::hooks;
using base::json::Value;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::Uuid;

constexpr int kClients = 1000;

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ThousandConcurrentClients(benchmark::State& state) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  base::rt::RuntimeOptions options;
  options.worker_threads = 4;
  base::rt::Runtime runtime(options);
  const long rss_before = rss_kb();
  double processed_total = 0;
  double lagged_total = 0;
  double answered_total = 0;
  double answered_after_lag_total = 0;
  double unanswered_total = 0;
  double busy_seconds_total = 0;

  for (auto _ : state) {
    state.PauseTiming();
    char dir[] = "/tmp/kvb-XXXXXX";
    if (mkdtemp(dir) == nullptr) state.SkipWithError("mkdtemp failed");
    hooks::DaemonConfig config;
    config.socket_path = hooks::default_socket_path(dir);
    config.env = base::map_env({});
    auto daemon = hooks::HookDaemon::start(runtime, config);
    if (!daemon) {
      state.SkipWithError(daemon.error().c_str());
      return;
    }
    auto events = (*daemon)->subscribe();
    std::vector<BridgeEnvelope> envelopes(kClients);
    std::vector<std::string> frames(kClients);
    std::vector<int> fds(kClients, -1);
    for (int i = 0; i < kClients; ++i) {
      BridgeEnvelope& e = envelopes[static_cast<std::size_t>(i)];
      e.id = Uuid::new_v4();
      e.provider = kivo_tovik_protocol::AgentProvider::Kind::kClaudeCode;
      e.session_id = "session-" + std::to_string(i % 100);
      e.event_type = HookEventType::kPreToolUse;
      e.tool_name = i % 2 == 0 ? "Read" : "Bash";
      e.tool_input = Value{{"command", "step " + std::to_string(i)}};
      e.context = Value{{"tool_use_id", "toolu_" + std::to_string(i)}, {"cwd", "/work"}};
      e.expects_response = true;
      frames[static_cast<std::size_t>(i)] = kivo_tovik_protocol::hook::encode_frame(e);
      auto fd = hooks::frame_io::connect_unix(config.socket_path.string());
      if (!fd) {
        state.SkipWithError(fd.error().c_str());
        return;
      }
      fds[static_cast<std::size_t>(i)] = *fd;
    }

    // The application's side: answer every approval it is told about.
    std::atomic<bool> done{false};
    std::thread resolver([&] {
      while (!done.load()) {
        auto event = events.try_recv();
        if (!event) {
          if (event.error().is_closed()) return;
          std::this_thread::yield();
          continue;
        }
        if (const auto* asked = std::get_if<hooks::types::ApprovalRequested>(&*event)) {
          (void)runtime.block_on((*daemon)->resolve_approval(asked->request_id, ApprovalDecision::kDeny, {}));
        }
      }
    });
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto last_answer = started;
    for (int i = 0; i < kClients; ++i) {
      const std::string& frame = frames[static_cast<std::size_t>(i)];
      (void)::send(fds[static_cast<std::size_t>(i)], frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Collect answers; envelopes the processing task skipped after a lag stay pending in
    // the socket server, and are answered here once nothing else arrives.
    std::vector<bool> answered(kClients, false);
    int remaining = kClients;
    int answered_after_lag = 0;
    bool late_round_done = false;
    std::vector<pollfd> polls;
    while (remaining > 0) {
      polls.clear();
      for (int i = 0; i < kClients; ++i) {
        if (!answered[static_cast<std::size_t>(i)]) polls.push_back({fds[static_cast<std::size_t>(i)], POLLIN, 0});
      }
      const int ready = ::poll(polls.data(), polls.size(), 250);
      if (ready == 0) {
        if (late_round_done) break;
        for (int i = 0; i < kClients; ++i) {
          if (answered[static_cast<std::size_t>(i)]) continue;
          auto resolved = runtime.block_on((*daemon)->resolve_approval(envelopes[static_cast<std::size_t>(i)].id,
                                                                       ApprovalDecision::kDeny, {}));
          if (resolved) ++answered_after_lag;
        }
        late_round_done = true;
        continue;
      }
      for (int i = 0; i < kClients; ++i) {
        if (answered[static_cast<std::size_t>(i)]) continue;
        pollfd probe{fds[static_cast<std::size_t>(i)], POLLIN, 0};
        if (::poll(&probe, 1, 0) <= 0) continue;
        auto payload = hooks::frame_io::read_frame(fds[static_cast<std::size_t>(i)], 1 << 20);
        answered[static_cast<std::size_t>(i)] = true;
        --remaining;
        if (!late_round_done) last_answer = std::chrono::steady_clock::now();
        if (!payload) state.SkipWithError(payload.error().c_str());
      }
    }
    state.PauseTiming();
    done.store(true);
    resolver.join();
    for (int fd : fds) ::close(fd);
    const auto lagged = (*daemon)->lagged_envelopes();
    processed_total += static_cast<double>(kClients) - static_cast<double>(lagged);
    lagged_total += static_cast<double>(lagged);
    answered_total += kClients - remaining;
    answered_after_lag_total += answered_after_lag;
    unanswered_total += remaining;
    busy_seconds_total += std::chrono::duration<double>(last_answer - started).count();
    daemon->reset();
    // The stopping daemon may still remove its socket while the folder is removed: retry
    // instead of throwing on the entry that went away.
    std::error_code gone;
    for (int attempt = 0; attempt < 3 && std::filesystem::exists(dir, gone); ++attempt) {
      std::filesystem::remove_all(dir, gone);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients);
  const double runs = static_cast<double>(state.iterations());
  state.counters["envelopes_processed"] = processed_total / runs;
  state.counters["session_store_lagged"] = lagged_total / runs;
  state.counters["clients_answered"] = answered_total / runs;
  state.counters["answered_after_lag"] = answered_after_lag_total / runs;
  state.counters["unanswered"] = unanswered_total / runs;
  // Envelopes the daemon processed per second of activity (before the idle wait that
  // precedes answering the skipped ones).
  state.counters["processed_per_second"] = processed_total / busy_seconds_total;
  state.counters["rss_before_kb"] = static_cast<double>(rss_before);
  state.counters["rss_after_kb"] = static_cast<double>(rss_kb());
}
BENCHMARK(BM_ThousandConcurrentClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
