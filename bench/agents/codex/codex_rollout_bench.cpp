// Codex rollout reading, the cost of a session listing's scan: one whole 256 KiB rollout
// text parsed into a snapshot, and the scan of 100 rollout files of 1 MiB each (a head
// and a tail of 128 KiB read from each), newest first.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kivo_tovik_agent_codex/repository.h"
#include "kivo_tovik_agent_codex/session_reader/rollout.h"

namespace {

namespace fs = std::filesystem;
namespace repo = kivo_tovik_agent_codex::repository;

// A rollout of about `size` bytes: session meta, then turns of a prompt, a tool call,
// its output and an answer.
std::string rollout_text(std::size_t size) {
  std::string text =
      R"({"timestamp":"2025-06-01T10:00:00.000Z","type":"session_meta","payload":{"id":"0199a0b1-2c3d-4e5f-8a9b-0c1d2e3f4a5b","cwd":"/home/dev/src/p","originator":"codex_cli_rs","source":"cli"}})"
      "\n";
  for (int i = 0; text.size() < size; ++i) {
    const std::string n = std::to_string(i);
    text += R"({"timestamp":"2025-06-01T10:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"please look at the failing test number )" + n + R"("}]}})" "\n";
    text += R"({"timestamp":"2025-06-01T10:00:02.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"call_)" + n + R"(","arguments":"{\"command\":[\"bash\",\"-lc\",\"cargo test\"]}"}})" "\n";
    text += R"({"timestamp":"2025-06-01T10:00:03.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_)" + n + R"(","output":"running 12 tests\ntest result: ok. Process exited with code 0"}})" "\n";
    text += R"({"timestamp":"2025-06-01T10:00:04.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"the function returns a value when the buffer is full so we retry"}]}})" "\n";
  }
  return text;
}

void BM_ParseRollout256KiB(benchmark::State& state) {
  const std::string text = rollout_text(repo::kWholeFileLimit - 1024);
  for (auto _ : state) {
    auto snapshot = kivo_tovik_agent_codex::session_reader::rollout::parse_rollout_snapshot_from_line(
        text, "stem", std::nullopt, 0);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRollout256KiB)->Unit(benchmark::kMillisecond);

void BM_ScanHundredLargeFiles(benchmark::State& state) {
  char dir[] = "/tmp/codex-bench-XXXXXX";
  const fs::path root = ::mkdtemp(dir);
  const std::string text = rollout_text(1 << 20);
  for (int i = 0; i < 100; ++i) {
    const auto path = root / "2025" / ("rollout-" + std::to_string(i) + "-0199a0b1-2c3d-4e5f-8a9b-0c1d2e3f4a5b.jsonl");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& path : repo::recent_local_jsonl_files(root, repo::kScanFileLimit)) {
      found += repo::read_jsonl_summary_snapshot(path).has_value() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_ScanHundredLargeFiles)->Unit(benchmark::kMillisecond);

}  // namespace
