// Usage log scanner throughput: a first full scan of a log tree and an incremental
// scan after appends. MURMEX_USAGE_BENCH_TREE names a tree made by
// tools/gen_agent_logs.py (a home-like folder with .claude and .codex); without it a
// small tree is written to a temporary folder so the smoke run stays short.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include <benchmark/benchmark.h>

#include "kivo_tovik_core/usage/scanner.h"

namespace {

namespace fs = std::filesystem;
using kivo_tovik_core::usage::AgentProvider;
using kivo_tovik_core::usage::GlobalUsageCollector;
using kivo_tovik_core::usage::ScanStats;
using kivo_tovik_core::usage::UsageScanRoot;
using kivo_tovik_core::usage::store::MemoryUsageStore;

std::string claude_line(int i) {
  return R"({"parentUuid":null,"cwd":"/home/dev/src/p","sessionId":"s","type":"assistant","message":{"id":"msg_)" +
         std::to_string(i) +
         R"(","role":"assistant","model":"claude-sonnet-4","content":[{"type":"text","text":"the function returns a value when the buffer is full so we retry"}],"usage":{"input_tokens":12,"cache_creation_input_tokens":300,"cache_read_input_tokens":9000,"output_tokens":420}},"uuid":"u)" +
         std::to_string(i) + R"(","timestamp":"2025-06-01T10:00:00.000Z"})" + "\n";
}

std::string user_line(int i) {
  return R"({"parentUuid":"u)" + std::to_string(i) +
         R"(","cwd":"/home/dev/src/p","sessionId":"s","type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
         std::string(600, 'x') + R"("}]},"uuid":"v)" + std::to_string(i) + R"(","timestamp":"2025-06-01T10:00:01.000Z"})" + "\n";
}

struct Tree {
  fs::path home;
  bool owned = false;
  std::vector<fs::path> files;

  Tree() {
    if (const char* env = std::getenv("MURMEX_USAGE_BENCH_TREE"); env != nullptr && *env != '\0') {
      home = env;
    } else {
      char dir[] = "/tmp/kvub-XXXXXX";
      if (::mkdtemp(dir) == nullptr) std::abort();
      home = dir;
      owned = true;
      for (int f = 0; f < 40; ++f) {
        const auto p = home / ".claude/projects" / ("p" + std::to_string(f % 5)) / ("s" + std::to_string(f) + ".jsonl");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (int i = 0; i < 200; ++i) out << user_line(i) << claude_line(i);
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
  }
  ~Tree() {
    if (owned) fs::remove_all(home);
  }
  [[nodiscard]] std::vector<UsageScanRoot> roots(bool claude_only) const {
    auto all = GlobalUsageCollector::default_roots(home);
    if (claude_only) all.resize(2);
    return all;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

base::rt::Runtime& runtime() {
  static base::rt::Runtime rt;
  return rt;
}

void report(benchmark::State& state, const ScanStats& last, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["files"] = static_cast<double>(last.files_seen);
  state.counters["records"] = static_cast<double>(last.records);
  state.counters["skipped"] = static_cast<double>(last.skipped_lines);
}

void full_scan(benchmark::State& state, bool claude_only) {
  const GlobalUsageCollector collector(tree().roots(claude_only));
  ScanStats last;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto store = std::make_shared<MemoryUsageStore>();
    last = runtime().block_on(collector.scan(runtime(), store));
    bytes += last.bytes_read;
    benchmark::DoNotOptimize(store);
  }
  report(state, last, bytes);
}

void BM_FullScan(benchmark::State& state) { full_scan(state, false); }
void BM_FullScanClaudeOnly(benchmark::State& state) { full_scan(state, true); }

// Each iteration appends two lines to every 20th file, then scans everything.
void BM_IncrementalScanAfterAppends(benchmark::State& state) {
  const GlobalUsageCollector collector(tree().roots(false));
  auto store = std::make_shared<MemoryUsageStore>();
  (void)runtime().block_on(collector.scan(runtime(), store));
  ScanStats last;
  std::uint64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < tree().files.size(); i += 20) {
      std::ofstream out(tree().files[i], std::ios::app | std::ios::binary);
      out << user_line(n) << claude_line(n);
    }
    ++n;
    state.ResumeTiming();
    last = runtime().block_on(collector.scan(runtime(), store));
    bytes += last.bytes_read;
  }
  report(state, last, bytes);
}

// A rescan with nothing appended: only metadata is read.
void BM_UnchangedRescan(benchmark::State& state) {
  const GlobalUsageCollector collector(tree().roots(false));
  auto store = std::make_shared<MemoryUsageStore>();
  (void)runtime().block_on(collector.scan(runtime(), store));
  ScanStats last;
  for (auto _ : state) last = runtime().block_on(collector.scan(runtime(), store));
  report(state, last, 0);
}

BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScanClaudeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IncrementalScanAfterAppends)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
