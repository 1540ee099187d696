// Compiles and renders the voice_input_cleanup prompt with a full context: our engine per
// render, and python3-jinja2 (a child process timing the same work) for the ratio.
#include <chrono>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/polish/prompt_templates/engine.h"
#include "base/process/run.h"

namespace {

using Json = base::json::Value;

const std::string& cleanup_prompt() {
  static const std::string prompt = [] {
    for (const auto& t : app_lib::prompt_templates::catalog().polish_templates) {
      if (t.id == "voice_input_cleanup") return t.prompt;
    }
    return std::string();
  }();
  return prompt;
}

const Json& full_context() {
  static const Json ctx = Json::parse(R"({
    "input": "嗯那个帮我把今天的会议纪要整理一下然后发给小王", "memory": "术语：Murmex 是产品名\n偏好：简洁",
    "hotwords": "Murmex\nKivo\nDrevan", "target_language": "", "target_language_label": "",
    "selected_text": "Thank you,\n\nIlvo Dask", "selected_text_context": {"text": "Thank you,\n\nIlvo Dask", "capture_method": "clipboard_copy"},
    "focused_app": {"platform_identity": "com.apple.Notes", "display_name": "Notes", "process_id": 42, "executable_path": null},
    "delivery_profile": {"id": "apple_notes", "label": "Apple Notes", "prompt_hint": "Use checklist lines",
                         "plan_kind": "apple_notes_native", "system_smart_key_id": "notes.checklist"},
    "polish_scenario": {"id": "notes_document", "label": "Notes Or Document", "reference": "paste-ready Markdown",
      "examples": [{"spoken": "上午整理用户反馈", "formatted": "- [ ] 上午：整理用户反馈"},
                   {"spoken": "部署步骤先拉代码", "formatted": "1. 拉取最新代码"},
                   {"spoken": "要点一成本低", "formatted": "- 成本低"}]},
    "current_date": "2026-01-02", "current_time": "2026-01-02 03:04:05 +08:00"
  })");
  return ctx;
}

constexpr const char* kJinjaTimer = R"(
import json, sys, time
import jinja2
case = json.loads(sys.stdin.read())
env = jinja2.Environment()
n = case["iterations"]
env.from_string(case["template"]).render(case["context"])
start = time.perf_counter()
for _ in range(n):
    env.from_string(case["template"]).render(case["context"])
elapsed = time.perf_counter() - start
print(json.dumps({"us_per_render": elapsed * 1e6 / n}))
)";

std::optional<double> jinja_us_per_render(int iterations) {
  base::process::Command command;
  command.program = "python3";
  command.args = {"-c", kJinjaTimer};
  command.env = base::process::Environment::inherit();
  command.input = Json{{"template", cleanup_prompt()}, {"context", full_context()}, {"iterations", iterations}}.dump();
  auto output = base::process::run(command);
  if (!output || !output->status.success()) return std::nullopt;
  auto parsed = base::json::parse(output->stdout_data);
  if (!parsed) return std::nullopt;
  return (*parsed)["us_per_render"].get<double>();
}

double our_us_per_render(int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    auto out = app_lib::prompt_templates::render_text(cleanup_prompt(), full_context());
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / iterations;
}

// Compile and render, as every polish run does.
void BM_CompileAndRenderVoiceInputCleanup(benchmark::State& state) {
  for (auto _ : state) {
    auto out = app_lib::prompt_templates::render_text(cleanup_prompt(), full_context());
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompileAndRenderVoiceInputCleanup)->Unit(benchmark::kMicrosecond);

// Render only, the template compiled once.
void BM_RenderCompiledVoiceInputCleanup(benchmark::State& state) {
  auto compiled = app_lib::prompt_templates::compile_template(cleanup_prompt());
  if (!compiled) {
    state.SkipWithError(compiled.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = app_lib::prompt_templates::render(*compiled, full_context());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderCompiledVoiceInputCleanup)->Unit(benchmark::kMicrosecond);

// python3-jinja2 doing the same compile and render in a child; the counters give both
// engines' microseconds per render and their ratio (jinja2 / ours).
void BM_Jinja2Reference(benchmark::State& state) {
  constexpr int kIterations = 300;
  std::optional<double> jinja;
  double ours = 0;
  for (auto _ : state) {
    jinja = jinja_us_per_render(kIterations);
    ours = our_us_per_render(kIterations);
  }
  if (!jinja) {
    state.SkipWithError("python3-jinja2 did not run");
    return;
  }
  state.counters["jinja2_us"] = *jinja;
  state.counters["ours_us"] = ours;
  state.counters["ratio"] = *jinja / ours;
}
BENCHMARK(BM_Jinja2Reference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
