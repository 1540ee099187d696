// The X11 shortcut road under a real Xvfb: microseconds from an XTest key event to the
// gesture runtime's decision (a tap of a short-press shortcut grabbed on the root window:
// the server, the grab, the connection's thread, the handler queue and the runtime), and
// the cost of one watchdog look at the physical key state of a held chord (three server
// round trips). Figures per run (µs, p50 / p99 over the iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app_lib/desktop_backends.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/check.h"
#include "bench_waits.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "xvfb_fixture.h"

namespace {

namespace sc = app_lib::shortcut;
namespace xt = platform::x11::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class TimedHandler final : public sc::ProcessDecisionHandler {
 public:
  void handle_process_decision(const sc::ShortcutProcessDecision&, std::optional<sc::ShortcutGateToken>,
                               std::optional<app_lib::voice_surface::VoiceSurfaceRevision>) override {
    at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<Clock::rep> at{0};
  std::atomic<int> count{0};
};

void spin_until_done(auto done) { shortcut_bench::spin_until(done, "x11 shortcut bench: no decision within 10 s"); }
using shortcut_bench::percentile;

void BM_X11KeyToDecision(benchmark::State& state) {
  base::log::set_level(base::log::Level::error);
  auto server = xt::Xvfb::start();
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto keyboard = xt::Keyboard::open((*server)->display());
  auto backends = app_lib::choose_desktop_backends((*server)->display().c_str(), nullptr);
  if (!keyboard || !backends.x11) {
    state.SkipWithError("no X11 desktop");
    return;
  }
  base::rt::ManualClock clock;
  auto handler = std::make_shared<TimedHandler>();
  auto runtime = std::make_shared<sc::ShortcutRuntime>(clock, backends.key_state, handler, [] { return base::Status{}; });
  sc::ShortcutRegistry registry(backends.shortcuts, runtime);
  registry.reconcile({sc::ShortcutAction{"dictate", "Ctrl+Alt+K", sc::VoiceShortcutActivationMode::ShortPress,
                                         {sc::VoiceInputTarget{}}, std::nullopt}});
  auto& keys = **keyboard;
  const auto k = keys.keycode('k');
  keys.press(0xffe3);
  keys.press(0xffe9);

  std::vector<double> decision_us;
  std::vector<double> look_us;
  for (auto _ : state) {
    keys.fake(k, true);
    spin_until_done([&] { return runtime->tracked_press().has_value(); });
    // The watchdog's look with the chord held (before the hold threshold: no decision).
    const auto look = Clock::now();
    runtime->tick();
    look_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - look).count());

    const int before = handler->count.load(std::memory_order_acquire);
    const auto sent = Clock::now();
    keys.fake(k, false);
    spin_until_done([&] { return handler->count.load(std::memory_order_acquire) > before; });
    const Clock::time_point decided{Clock::duration(handler->at.load(std::memory_order_relaxed))};
    decision_us.push_back(std::chrono::duration<double, std::micro>(decided - sent).count());
    // Each tap toggles (start, then stop); past the double-tap window the next is a tap again.
    if (auto token = runtime->current_gate_token(); token && handler->count.load() % 2 == 0) {
      (void)runtime->finish_gate_if_token(*token);
    }
    clock.advance(2s);
  }
  keys.release(0xffe9);
  keys.release(0xffe3);
  state.counters["key_to_decision_p50_us"] = percentile(decision_us, 0.50);
  state.counters["key_to_decision_p99_us"] = percentile(decision_us, 0.99);
  state.counters["watchdog_look_p50_us"] = percentile(look_us, 0.50);
  state.counters["watchdog_look_p99_us"] = percentile(look_us, 0.99);
}
BENCHMARK(BM_X11KeyToDecision)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
