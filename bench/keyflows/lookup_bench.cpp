// The work a keyflow run does before its first step, on every press: read the settings
// key (a real settings.json holding 20 user keyflows of 8 steps), clean and merge them
// behind the 15 built-ins, find one by id and check it. Beside it, the check alone of the
// largest built-in and the render of a text with the three time tokens. Microseconds per
// call.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "app_lib/app_handle.h"
#include "app_lib/keyflows/persistence.h"
#include "app_lib/keyflows/validation.h"
#include "app_lib/platform_window_host.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"

namespace {

namespace kf = app_lib::keyflows;

std::vector<kf::Keyflow> user_keyflows() {
  std::vector<kf::Keyflow> out;
  for (int i = 0; i < 20; ++i) {
    kf::Keyflow k;
    k.id = "keyflow-00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    k.name = "Macro " + std::to_string(i);
    k.steps = {kf::WakeApp{{"com.example.app", std::nullopt, std::nullopt, std::nullopt, "Example"}, 2000, 150},
               kf::SendSystemHotkey{std::nullopt, app_lib::shortcut::SystemHotkeyBehavior::SinglePress, "Cmd+K", 1000,
                                    true, 120},
               kf::Wait{120},
               kf::TypeText{"publish {{date}}", {}},
               kf::KeyEvent{"Shift", kf::KeyflowKeyEvent::Down},
               kf::KeyEvent{"Enter", kf::KeyflowKeyEvent::Tap},
               kf::KeyEvent{"Shift", kf::KeyflowKeyEvent::Up},
               kf::Repeat{3, {kf::MouseScroll{kf::KeyflowMouseAxis::Vertical, 5}}}};
    out.push_back(std::move(k));
  }
  return out;
}

struct Fixture {
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("murmex-keyflows-bench-" + std::to_string(::getpid()));
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 1}};
  std::unique_ptr<app_lib::AppHandle> app;
  Fixture() {
    std::filesystem::create_directories(home);
    app = std::make_unique<app_lib::AppHandle>(app_lib::AppParts{
        .paths = base::Paths::rooted_at(home), .paths_error = {},
        .windows = std::make_shared<app_lib::PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
        .runtime = &runtime, .main_thread = nullptr});
    if (!kf::persistence::save_keyflows(*app, user_keyflows())) std::abort();
  }
  ~Fixture() {
    app.reset();
    runtime.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LookUpAndCheckStoredKeyflow(benchmark::State& state) {
  auto& f = fixture();
  const std::string wanted = "keyflow-00000000-0000-4000-8000-100000000019";
  for (auto _ : state) {
    auto all = kf::persistence::merge_system_and_user_keyflows(kf::persistence::load_user_keyflows(*f.app));
    const kf::Keyflow* found = nullptr;
    for (const auto& k : all) {
      if (k.id == wanted) found = &k;
    }
    if (found == nullptr) std::abort();
    auto checked = kf::validation::validate_keyflow_record(*found);
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookUpAndCheckStoredKeyflow)->Unit(benchmark::kMicrosecond);

void BM_CheckLargestBuiltIn(benchmark::State& state) {
  const auto library = kf::persistence::default_keyflows();
  const auto& framer = library->at(7);
  for (auto _ : state) {
    auto checked = kf::validation::validate_keyflow_record(framer);
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckLargestBuiltIn)->Unit(benchmark::kMicrosecond);

void BM_RenderTimeTokens(benchmark::State& state) {
  const kf::validation::MacroTextSource source{std::chrono::system_clock::now(), std::chrono::minutes(480), nullptr};
  for (auto _ : state) {
    auto rendered = kf::validation::render_macro_text_template("on {{date}} at {{time}} ({{datetime}})", source);
    benchmark::DoNotOptimize(rendered);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTimeTokens)->Unit(benchmark::kMicrosecond);

}  // namespace
