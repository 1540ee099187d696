// The memory profile read of a voice session start, on a real drevan.db in a temporary
// home holding the full 96 items (aliases on a third of them): MemoryProfileStore::from_app
// (pool slot, schema check, migration marker, settings seed), load_profile (settings and
// the listing) and project with the recognition context's kinds and limits, apart and as
// the session start runs them. Microseconds per call.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_lib/app_handle.h"
#include "app_lib/db.h"
#include "app_lib/memory_profile/projection.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/platform_window_host.h"
#include "base/paths.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"

namespace {

namespace mp = app_lib::memory_profile;
using K = mp::types::MemoryProfileKind;

constexpr std::array kRecognitionKinds{K::language_input_habit, K::terminology};

// One application over a temporary home whose drevan.db holds 96 items.
struct Fixture {
  std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("murmex-memory-bench-" + std::to_string(::getpid()));
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 1}};
  std::unique_ptr<app_lib::AppHandle> app;

  Fixture() {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    app = std::make_unique<app_lib::AppHandle>(app_lib::AppParts{
        .paths = base::Paths::rooted_at(home), .paths_error = {},
        .windows = std::make_shared<app_lib::PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
        .runtime = &runtime, .main_thread = nullptr});
    (void)app->manage(std::make_shared<app_lib::db::AppSqlitePoolState>());
    auto store = mp::store::MemoryProfileStore::from_app(*app);
    if (!store) std::abort();
    std::vector<mp::types::ValidatedMemoryMutation> batch;
    for (int i = 0; i < 96; ++i) {
      const auto kind = mp::types::kAllMemoryProfileKinds[static_cast<std::size_t>(i) % 6];
      std::string subject = "Subject " + std::to_string(i);
      std::vector<std::string> aliases;
      if (i % 3 == 0) aliases = {"alias-" + std::to_string(i), "别名" + std::to_string(i)};
      batch.push_back(mp::types::ValidatedMemoryUpsert{
          std::nullopt, kind, subject, mp::types::normalize_subject_key(subject),
          "一个常用的事实 " + std::to_string(i) + ": the user means the main repository here", std::move(aliases)});
      if (batch.size() == 12) {
        if (!store->apply_mutations({"bench", mp::types::MemoryProfileSourceKind::local_agent_turn}, batch)) {
          std::abort();
        }
        batch.clear();
      }
    }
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

void BM_FromApp(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto store = mp::store::MemoryProfileStore::from_app(*f.app);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_FromApp)->Unit(benchmark::kMicrosecond);

void BM_LoadProfile(benchmark::State& state) {
  auto& f = fixture();
  auto store = mp::store::MemoryProfileStore::from_app(*f.app);
  for (auto _ : state) {
    auto profile = store->load_profile();
    if (!profile || profile->items.size() != 96) state.SkipWithError("profile not read");
    benchmark::DoNotOptimize(profile);
  }
}
BENCHMARK(BM_LoadProfile)->Unit(benchmark::kMicrosecond);

void BM_Project(benchmark::State& state) {
  auto& f = fixture();
  auto profile = mp::store::MemoryProfileStore::from_app(*f.app)->load_profile();
  for (auto _ : state) {
    auto projection = mp::projection::project(profile->items, kRecognitionKinds, 12, 1200, false);
    benchmark::DoNotOptimize(projection);
  }
}
BENCHMARK(BM_Project)->Unit(benchmark::kMicrosecond);

// What a session start runs, in one call: open, load, project.
void BM_SessionStartProfileRead(benchmark::State& state) {
  auto& f = fixture();
  std::size_t chars = 0;
  for (auto _ : state) {
    auto store = mp::store::MemoryProfileStore::from_app(*f.app);
    auto profile = store->load_profile();
    auto projection = mp::projection::project(profile->items, kRecognitionKinds, 12, 1200, false);
    chars = projection.text.size();
    benchmark::DoNotOptimize(projection);
  }
  state.counters["hint_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_SessionStartProfileRead)->Unit(benchmark::kMicrosecond);

}  // namespace
