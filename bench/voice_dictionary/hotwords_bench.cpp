// current_hotwords as a dictation start runs it, over a live vocabulary of 2000 entries
// (a tenth disabled, a few pinned, spread rank scores and usage, some last-use times,
// repeated and blank phrases), beside the plain reading of the rule in the same binary:
// copy the whole list under the lock, copy the enabled entries, stable-sort them all.
// Microseconds per call. Also the merge a save runs over the same list.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_lib/app_handle.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "app_lib/voice_personalization/runtime.h"
#include "base/runtime/runtime.h"
#include "platform/fake/windows.h"

namespace {

namespace vd = app_lib::voice_dictionary;
using vd::VoiceDictionaryEntry;

constexpr int kEntries = 2000;

std::vector<VoiceDictionaryEntry> vocabulary() {
  std::vector<VoiceDictionaryEntry> out;
  for (int i = 0; i < kEntries; ++i) {
    VoiceDictionaryEntry e;
    e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.phrase = (i % 97 == 0) ? "  repeated  phrase " : "term " + std::to_string(i) + " 术语";
    if (i % 211 == 0) e.phrase = " \u3000 ";
    e.enabled = i % 10 != 3;
    e.pinned = i % 400 == 7;
    e.usage_count = (i * 37) % 50;
    e.rank_score = static_cast<double>((i * 7919) % 1000) / 10.0;
    if (i % 5 == 0) e.last_used_at = "2026-0" + std::to_string(1 + i % 9) + "-01T00:00:00+00:00";
    e.sort_order = i;
    if (i % 3 == 0) e.boost = 1.5F;
    out.push_back(std::move(e));
  }
  return out;
}

struct Fixture {
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 1}};
  std::unique_ptr<app_lib::AppHandle> app;
  std::shared_ptr<vd::VoiceDictionaryConfigState> live = std::make_shared<vd::VoiceDictionaryConfigState>();
  Fixture() {
    app = std::make_unique<app_lib::AppHandle>(app_lib::AppParts{
        .paths = std::nullopt, .paths_error = "no home in this benchmark",
        .windows = std::make_shared<app_lib::PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
        .runtime = &runtime, .main_thread = nullptr});
    live->replace(vocabulary());
    (void)app->manage(live);
  }
  ~Fixture() {
    app.reset();
    runtime.shutdown();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CurrentHotwords(benchmark::State& state) {
  auto& f = fixture();
  std::size_t count = 0;
  for (auto _ : state) {
    auto hotwords = vd::current_hotwords(*f.app);
    count = hotwords ? hotwords->items.size() : 0;
    benchmark::DoNotOptimize(hotwords);
  }
  if (count != vd::kMaxHotwords) state.SkipWithError("not 24 hotwords");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_CurrentHotwords)->Unit(benchmark::kMicrosecond);

// The rule read plainly: a full copy under a mutex, then every enabled copy sorted.
struct PlainLive {
  std::mutex mu;
  std::vector<VoiceDictionaryEntry> entries = vocabulary();
};

void BM_PlainCopyAndStableSort(benchmark::State& state) {
  static PlainLive live;
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<VoiceDictionaryEntry> copy;
    {
      std::lock_guard lock(live.mu);
      copy = live.entries;
    }
    std::vector<VoiceDictionaryEntry> enabled;
    for (const auto& e : copy) {
      if (e.enabled) enabled.push_back(e);
    }
    std::stable_sort(enabled.begin(), enabled.end(), [](const VoiceDictionaryEntry& a, const VoiceDictionaryEntry& b) {
      if (a.pinned != b.pinned) return a.pinned;
      if (a.rank_score != b.rank_score) return a.rank_score > b.rank_score;
      if (a.usage_count != b.usage_count) return a.usage_count > b.usage_count;
      if (a.last_used_at.has_value() != b.last_used_at.has_value()) return a.last_used_at.has_value();
      if (a.last_used_at && *a.last_used_at != *b.last_used_at) return *a.last_used_at > *b.last_used_at;
      if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
      return a.phrase < b.phrase;
    });
    auto hotwords = vd::hotwords_from_entries(enabled);
    count = hotwords ? hotwords->items.size() : 0;
    benchmark::DoNotOptimize(hotwords);
  }
  if (count != vd::kMaxHotwords) state.SkipWithError("not 24 hotwords");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_PlainCopyAndStableSort)->Unit(benchmark::kMicrosecond);

// A save of the whole list sent back in reverse order.
void BM_MergeSave(benchmark::State& state) {
  const auto existing = vocabulary();
  auto incoming = existing;
  std::reverse(incoming.begin(), incoming.end());
  for (auto _ : state) {
    auto merged = vd::merge_dictionary_entries(existing, incoming);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeSave)->Unit(benchmark::kMicrosecond);

}  // namespace
