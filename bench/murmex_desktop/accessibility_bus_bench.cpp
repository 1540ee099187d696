// The focused text input through the accessibility bus: `current_text_input_focus` of the
// desktop focus on a private Xvfb under openbox, with Debian's accessibility bus launcher
// and registry daemon on a private session bus and a GTK 3 window whose entry has the
// focus (found through its focus event, as in use), 200 questions; the median and 99th
// percentile as counters. A second figure asks with the value (the entry's text read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "accessibility_bus_fixture.h"
#include "base/runtime/clock.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/accessibility.h"
#include "platform/window_list.h"
#include "platform/workspace.h"
#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace {

namespace at = platform::atspi::testing;
namespace xt = platform::x11::testing;

struct Session {
  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<at::AccessibilityBus> bus;
  std::unique_ptr<xt::Peer> wm;
  platform::x11::Desktop desktop;
  std::unique_ptr<at::GtkWindow> window;
  std::shared_ptr<platform::DesktopFocus> focus;
  std::string error;

  Session() {
    auto server = xt::Xvfb::start();
    if (!server) { error = server.error(); return; }
    xvfb = std::move(*server);
    auto started = at::AccessibilityBus::start();
    if (!started) { error = started.error(); return; }
    bus = std::move(*started);
    auto manager = xt::start_openbox(xvfb->display());
    if (!manager) { error = manager.error(); return; }
    wm = std::move(*manager);
    auto opened = platform::x11::open_desktop({.display = xvfb->display()});
    if (!opened) { error = opened.error(); return; }
    desktop = std::move(*opened);
    focus = murmex_desktop::make_platform_desktop_focus(
        desktop.focus, murmex_desktop::DesktopServices{.windows = platform::system_window_list(),
                                                       .workspace = platform::system_workspace(),
                                                       .accessibility = platform::open_accessibility_bus(),
                                                       .clipboard = desktop.clipboard,
                                                       .keys = desktop.keys,
                                                       .clock = std::make_shared<base::rt::RealClock>()});
    auto gtk = at::GtkWindow::start({{"DISPLAY", xvfb->display()}, {"GDK_BACKEND", "x11"}}, "a11y-bench");
    if (!gtk) { error = gtk.error(); return; }
    window = std::move(*gtk);
    // The first question connects and registers for focus events; the focus then moves so
    // that the entry's own event names it.
    (void)focus->current_text_input_focus();
    if (!window->focus("button") || !window->focus("entry")) { error = "the focus did not move"; return; }
  }
};

Session& session() {
  static Session s;
  return s;
}

void ask(benchmark::State& state, bool with_value) {
  auto& s = session();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = with_value ? s.focus->current_text_input_focus_with_value() : s.focus->current_text_input_focus();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!snapshot || !snapshot->focused) {
      state.SkipWithError("the entry was not the focused text input");
      return;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1000.0);
  }
  std::sort(times.begin(), times.end());
  auto at_rank = [&](double q) { return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))]; };
  state.counters["p50_ms"] = at_rank(0.5);
  state.counters["p99_ms"] = at_rank(0.99);
  state.counters["max_ms"] = times.back();
}

const int kIterations = std::getenv("MURMEX_BENCH_SMOKE") ? 3 : 200;

void BM_CurrentTextInputFocus(benchmark::State& state) { ask(state, false); }
BENCHMARK(BM_CurrentTextInputFocus)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CurrentTextInputFocusWithValue(benchmark::State& state) { ask(state, true); }
BENCHMARK(BM_CurrentTextInputFocusWithValue)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
