// The typed codec on a hook-event-sized record against raw nlohmann parsing of the
// same bytes, in one binary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace bench_types {

using base::json::Tag;

enum class Phase { pre_tool_use, post_tool_use, stop, notification };
constexpr auto json_enum(Tag<Phase>) {
  using namespace base::json;
  return enumeration<Phase>("Phase", enumerator(Phase::pre_tool_use, "PreToolUse"),
                            enumerator(Phase::post_tool_use, "PostToolUse"), enumerator(Phase::stop, "Stop"),
                            enumerator(Phase::notification, "Notification"));
}

struct Tool {
  std::string name;
  std::uint32_t exit_code = 0;
};
constexpr auto json_record(Tag<Tool>) {
  using namespace base::json;
  return record<Tool>("Tool", field("name", &Tool::name), field("exit_code", &Tool::exit_code));
}

struct Terminal {
  std::string program;
  std::optional<std::string> tty;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
constexpr auto json_record(Tag<Terminal>) {
  using namespace base::json;
  return record<Terminal>("Terminal", field("program", &Terminal::program), field("tty", &Terminal::tty),
                          field("cols", &Terminal::cols), field("rows", &Terminal::rows));
}

struct HookEvent {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  Phase phase = Phase::stop;
  std::string tool_name;
  std::optional<std::string> prompt;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t pid = 0;
  bool interactive = false;
  Terminal terminal;
  std::vector<Tool> recent_tools;
  std::string agent;
};
constexpr auto json_record(Tag<HookEvent>) {
  using namespace base::json;
  return record<HookEvent>(
      "HookEvent", field("session_id", &HookEvent::session_id), field("transcript_path", &HookEvent::transcript_path),
      field("cwd", &HookEvent::cwd), field("hook_event_name", &HookEvent::phase),
      field("tool_name", &HookEvent::tool_name), field("prompt", &HookEvent::prompt).skip_if_none(),
      field("timestamp_ms", &HookEvent::timestamp_ms), field("pid", &HookEvent::pid),
      field("interactive", &HookEvent::interactive).defaulted(), field("terminal", &HookEvent::terminal),
      field("recent_tools", &HookEvent::recent_tools).defaulted(), field("agent", &HookEvent::agent));
}

}  // namespace bench_types

namespace {

const std::string& sample_text() {
  static const std::string text = [] {
    bench_types::HookEvent event;
    event.session_id = "6c1f0e2a-93b4-4d8e-a2f1-7b5e0c9d3a41";
    event.transcript_path = "/home/dev/.claude/projects/murmex/6c1f0e2a.jsonl";
    event.cwd = "/home/dev/src/murmex";
    event.phase = bench_types::Phase::post_tool_use;
    event.tool_name = "Bash";
    event.prompt = "run the unit tests and fix what fails";
    event.timestamp_ms = 1718035200123;
    event.pid = 48213;
    event.interactive = true;
    event.terminal = {"tmux", "/dev/pts/3", 238, 61};
    event.recent_tools = {{"Read", 0}, {"Edit", 0}, {"Bash", 1}};
    event.agent = "claude";
    return base::json::encode(event);
  }();
  return text;
}

void BM_CodecDecode(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto event = base::json::decode<bench_types::HookEvent>(text);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CodecDecode);

void BM_CodecDecodeEncode(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto event = base::json::decode<bench_types::HookEvent>(text);
    std::string out = base::json::encode(*event);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CodecDecodeEncode);

void BM_CodecEncode(benchmark::State& state) {
  const auto event = base::json::decode<bench_types::HookEvent>(sample_text()).value();
  for (auto _ : state) {
    std::string out = base::json::encode(event);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample_text().size()));
}
BENCHMARK(BM_CodecEncode);

void BM_CodecParseValue(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto value = base::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CodecParseValue);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& text = sample_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseDump);

}  // namespace
