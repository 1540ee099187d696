// Spawns kivo-hook-bridge for a Codex "stop" event (hook JSON on standard input, no
// answer expected) against a hook daemon running in this process, alternating with
// spawning /bin/true, and reports the median and 95th percentile of both and their
// ratio as counters.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"

extern char** environ;

namespace {

constexpr int kRuns = 400;

// Wall time of one spawn-to-exit, in microseconds; negative when the spawn failed.
double spawn_once(const std::vector<std::string>& argv, const std::string& stdin_path, char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_BridgeStopEventVsTrue(benchmark::State& state) {
  char dir[] = "/tmp/kvbb-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path home = dir;
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  auto runtime = std::make_unique<base::rt::Runtime>(options);
  kivo_tovik_core::hooks::DaemonConfig config;
  config.socket_path = kivo_tovik_core::hooks::default_socket_path(home);
  config.home = home;
  config.env = base::map_env({});
  auto daemon = kivo_tovik_core::hooks::HookDaemon::start(*runtime, config);
  if (!daemon) {
    state.SkipWithError(daemon.error().c_str());
    return;
  }
  const std::string input = (home / "stop.json").string();
  std::ofstream(input) << R"({"session_id":"bench-1","hook_event_name":"Stop","cwd":"/tmp"})";
  const std::string home_entry = "HOME=" + home.string();
  std::vector<char*> env{const_cast<char*>(home_entry.c_str()), nullptr};

  const std::vector<std::string> bridge{KIVO_HOOK_BRIDGE_BINARY, "--provider", "codex", "--event", "stop"};
  const std::vector<std::string> truth{"/bin/true"};
  std::vector<double> bridge_us;
  std::vector<double> true_us;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      true_us.push_back(spawn_once(truth, input, env.data()));
      bridge_us.push_back(spawn_once(bridge, input, env.data()));
    }
  }
  if (std::any_of(bridge_us.begin(), bridge_us.end(), [](double v) { return v < 0; })) {
    state.SkipWithError("spawn failed");
  } else {
    const double bridge_median = percentile(bridge_us, 0.5);
    const double true_median = percentile(true_us, 0.5);
    state.counters["bridge_median_us"] = bridge_median;
    state.counters["bridge_p95_us"] = percentile(bridge_us, 0.95);
    state.counters["true_median_us"] = true_median;
    state.counters["true_p95_us"] = percentile(true_us, 0.95);
    state.counters["median_ratio"] = bridge_median / true_median;
  }
  daemon->reset();
  runtime.reset();
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_BridgeStopEventVsTrue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
