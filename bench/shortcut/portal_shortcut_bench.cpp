// The Wayland shortcut road: microseconds from the desktop's press of a bound shortcut to
// the gesture runtime's tracked press (a headless sway for the session choice, the real
// desktop portal frontend on a private session bus, a scripted desktop behind it). Each
// press starts at the test's request to the scripted desktop, so the figure holds that
// hop too (a D-Bus call into a Python process, which then emits Activated to the
// frontend, which passes it on to the application's session). Figures per run (µs,
// p50 / p99 over the iterations).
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
#include "scripted_portal.h"
#include "sway_fixture.h"

namespace {

namespace sc = app_lib::shortcut;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CountingHandler final : public sc::ProcessDecisionHandler {
 public:
  void handle_process_decision(const sc::ShortcutProcessDecision&, std::optional<sc::ShortcutGateToken>,
                               std::optional<app_lib::voice_surface::VoiceSurfaceRevision>) override {
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int> count{0};
};

void spin_until_done(auto done) { shortcut_bench::spin_until(done, "portal shortcut bench: no press within 10 s"); }
using shortcut_bench::percentile;

void BM_PortalActivatedToPress(benchmark::State& state) {
  base::log::set_level(base::log::Level::error);
  auto sway = platform::wayland::testing::Sway::start();
  platform::portal_testing::ScriptedPortal portal;
  if (!sway || !portal.start()) {
    state.SkipWithError(sway ? portal.error().c_str() : sway.error().c_str());
    return;
  }
  auto backends = app_lib::choose_desktop_backends(nullptr, (*sway)->display().c_str());
  if (!backends.portal) {
    state.SkipWithError(backends.message.c_str());
    return;
  }
  base::rt::ManualClock clock;
  auto handler = std::make_shared<CountingHandler>();
  auto runtime = std::make_shared<sc::ShortcutRuntime>(clock, backends.key_state, handler, [] { return base::Status{}; });
  sc::ShortcutRegistry registry(backends.shortcuts, runtime);
  registry.reconcile({sc::ShortcutAction{"dictate", "Ctrl+Alt+K", sc::VoiceShortcutActivationMode::ShortPress,
                                         {sc::VoiceInputTarget{}}, std::nullopt}});

  // The request to the scripted desktop waits for its answer, which may come after the
  // press: a watcher notes when the runtime first tracks it.
  // It stamps a press once armed (zero); the loop arms it only while no press is tracked.
  std::atomic<bool> watching{true};
  std::atomic<Clock::rep> pressed_at{1};
  std::thread watcher([&] {
    while (watching.load(std::memory_order_relaxed)) {
      if (pressed_at.load(std::memory_order_acquire) == 0 && runtime->tracked_press().has_value()) {
        pressed_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      }
      std::this_thread::yield();
    }
  });
  std::vector<double> press_us;
  for (auto _ : state) {
    spin_until_done([&] { return !runtime->tracked_press().has_value(); });
    pressed_at.store(0, std::memory_order_release);
    const auto sent = Clock::now();
    portal.activate("Ctrl+Alt+K");
    spin_until_done([&] { return pressed_at.load(std::memory_order_acquire) != 0; });
    const Clock::time_point pressed{Clock::duration(pressed_at.load(std::memory_order_acquire))};
    press_us.push_back(std::chrono::duration<double, std::micro>(pressed - sent).count());
    const int before = handler->count.load(std::memory_order_acquire);
    portal.deactivate("Ctrl+Alt+K");
    spin_until_done([&] { return handler->count.load(std::memory_order_acquire) > before; });
    // Each tap toggles (start, then stop); past the double-tap window the next is a tap again.
    if (auto token = runtime->current_gate_token(); token && handler->count.load() % 2 == 0) {
      (void)runtime->finish_gate_if_token(*token);
    }
    clock.advance(2s);
  }
  watching.store(false);
  watcher.join();
  state.counters["activated_to_press_p50_us"] = percentile(press_us, 0.50);
  state.counters["activated_to_press_p99_us"] = percentile(press_us, 0.99);
}
BENCHMARK(BM_PortalActivatedToPress)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
