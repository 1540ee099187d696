// Nanoseconds per key event through the remapper's tap callback: a key that is no
// source (passed through untouched) and a remapped chord source (F13 -> Cmd+C: the
// physical event dropped, two or three synthetic events posted per physical one).
// Events are handed to the callback on the benchmark thread through the fake tap;
// posting goes to a poster that discards the events. Info logging is off, as the
// per-press "matched source" line would otherwise measure the log sink.
#include <benchmark/benchmark.h>

#include "app_lib/software_remap/controller.h"
#include "base/log.h"
#include "platform/fake/keyboard_event_tap.h"
#include "platform/key_events.h"

namespace {

using namespace app_lib::software_remap;

class DiscardingPoster final : public platform::KeyEventPoster {
 public:
  std::optional<std::size_t> post_each(std::span<const platform::KeyEvent> events) override {
    benchmark::DoNotOptimize(events.data());
    return std::nullopt;
  }
  std::optional<std::size_t> post_all_or_none(std::span<const platform::KeyEvent> events) override {
    return post_each(events);
  }
};

struct Remapper {
  Remapper() {
    base::log::set_level(base::log::Level::warn);
    auto normal = normalize_config({{{"copy", true, "F13", "Cmd+C", std::nullopt},
                                     {"paste", true, "F14", "Cmd+V", std::nullopt}}});
    auto started = MacosRemapController::start(normal->parsed, {taps, std::make_shared<DiscardingPoster>()});
    if (!started) std::abort();
    controller = std::move(*started);
  }
  ~Remapper() {
    controller->stop();
    base::log::set_level(base::log::Level::info);
  }
  std::shared_ptr<platform::fake::FakeKeyboardEventTaps> taps =
      std::make_shared<platform::fake::FakeKeyboardEventTaps>();
  std::unique_ptr<MacosRemapController> controller;
};

void run_pair(benchmark::State& state, std::uint16_t code) {
  Remapper remapper;
  const platform::TapEvent down{platform::TapEventType::KeyDown, code, false, 0, 0};
  const platform::TapEvent up{platform::TapEventType::KeyUp, code, false, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(remapper.taps->invoke(down));
    benchmark::DoNotOptimize(remapper.taps->invoke(up));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

void BM_TapPassThrough(benchmark::State& state) { run_pair(state, 0); }  // the A key
void BM_TapRemappedChord(benchmark::State& state) { run_pair(state, 105); }  // F13

BENCHMARK(BM_TapPassThrough);
BENCHMARK(BM_TapRemappedChord);

}  // namespace

