// Claude session repository refreshes: a cold refresh of every transcript (a new
// repository reads each file whole) and a refresh after one line was appended to each
// transcript (only the appended bytes are read). MURMEX_CLAUDE_BENCH_TREE names a home
// made by tools/gen_agent_logs.py (its .claude/projects holds the transcripts); without
// it a small tree is written to a temporary folder so the smoke run stays short.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_tovik_agent_claude/repository.h"

namespace {

namespace fs = std::filesystem;
using kivo_tovik_agent_claude::repository::ClaudeJsonlSessionRepository;
using kivo_tovik_agent_claude::repository::RefreshStats;

std::string user_line(int i) {
  return R"({"parentUuid":null,"cwd":"/home/dev/src/p","sessionId":"s","type":"user","message":{"role":"user","content":"please look at the failing test number )" +
         std::to_string(i) + R"("},"uuid":"u)" + std::to_string(i) + R"(","timestamp":"2025-06-01T10:00:00.000Z"})" + "\n";
}

std::string assistant_line(int i) {
  return R"({"cwd":"/home/dev/src/p","sessionId":"s","type":"assistant","message":{"id":"msg_)" + std::to_string(i) +
         R"(","role":"assistant","content":[{"type":"text","text":"the function returns a value when the buffer is full so we retry"}],"usage":{"input_tokens":12,"output_tokens":420}},"uuid":"a)" +
         std::to_string(i) + R"(","timestamp":"2025-06-01T10:00:01.000Z"})" + "\n";
}

struct Tree {
  fs::path home;
  bool owned = false;
  std::vector<fs::path> transcripts;

  Tree() {
    if (const char* env = std::getenv("MURMEX_CLAUDE_BENCH_TREE"); env != nullptr && *env != '\0') {
      home = env;
    } else {
      char dir[] = "/tmp/kvcb-XXXXXX";
      if (::mkdtemp(dir) == nullptr) std::abort();
      home = dir;
      owned = true;
      for (int f = 0; f < 40; ++f) {
        const auto p = home / ".claude/projects" / ("-p" + std::to_string(f % 5)) / ("s" + std::to_string(f) + ".jsonl");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (int i = 0; i < 100; ++i) out << user_line(i) << assistant_line(i);
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(home / ".claude/projects")) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") transcripts.push_back(e.path());
    }
    std::sort(transcripts.begin(), transcripts.end());
  }
  ~Tree() {
    if (owned) fs::remove_all(home);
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

void report(benchmark::State& state, const RefreshStats& last, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["sessions"] = static_cast<double>(last.sessions);
  state.counters["read"] = static_cast<double>(last.transcripts_read);
  state.counters["bytes_per_refresh"] = static_cast<double>(last.bytes_read);
  state.counters["cached"] = static_cast<double>(last.cached_sessions);
  state.counters["read_positions"] = static_cast<double>(last.read_positions);
}

void BM_ColdRefresh(benchmark::State& state) {
  RefreshStats last;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto repo = ClaudeJsonlSessionRepository::default_all(runtime(), tree().home);
    last = runtime().block_on(repo->refresh());
    bytes += last.bytes_read;
  }
  report(state, last, bytes);
}

void BM_RefreshAfterOneAppendedLineEach(benchmark::State& state) {
  auto repo = ClaudeJsonlSessionRepository::default_all(runtime(), tree().home);
  (void)runtime().block_on(repo->refresh());
  RefreshStats last;
  std::uint64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& file : tree().transcripts) std::ofstream(file, std::ios::app | std::ios::binary) << user_line(n);
    ++n;
    state.ResumeTiming();
    last = runtime().block_on(repo->refresh());
    bytes += last.bytes_read;
  }
  report(state, last, bytes);
}

BENCHMARK(BM_ColdRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshAfterOneAppendedLineEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
