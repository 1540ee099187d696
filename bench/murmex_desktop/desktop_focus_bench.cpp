// The focus layer's own cost per call, the platform families answering at once: the
// frontmost application behind a window list, and the focused text input with its value.
#include <benchmark/benchmark.h>

#include "base/runtime/clock.h"
#include "murmex_desktop/focus.h"
#include "platform/fake/desktop_families.h"

namespace {

struct Desktop {
  Desktop() {
    std::vector<platform::WindowListEntry> list;
    for (int i = 0; i < 20; ++i) {
      platform::WindowListEntry e;
      e.owner_pid = 100 + i;
      e.layer = i < 5 ? 25 : 0;  // menu-bar extras and panels first, as the window server lists them
      e.title = "window " + std::to_string(i);
      list.push_back(e);
      workspace->add_running({"com.example.app" + std::to_string(i), "App " + std::to_string(i), 100 + i});
    }
    windows->set_windows(list);
    auto element = std::make_shared<platform::fake::FakeAccessibilityElement>();
    element->pid = 105;
    element->strings = {{"AXRole", "AXTextArea"}, {"AXValue", std::string(2000, 'x')}};
    element->settable = {{"AXValue", true}};
    accessibility->set_focused(platform::FocusedElementCopy{true, 0, element});
  }
  murmex_desktop::DesktopServices services() const {
    return {windows, workspace, accessibility, clipboard, keys, clock};
  }
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<platform::fake::FakeWindowList> windows = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeyEventPoster> keys = std::make_shared<platform::fake::FakeKeyEventPoster>();
};

void BM_CurrentApp(benchmark::State& state) {
  Desktop d;
  const auto s = d.services();
  for (auto _ : state) {
    auto app = murmex_desktop::focus::current_app(s);
    benchmark::DoNotOptimize(app);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurrentApp);

void BM_TextInputFocusWithValue(benchmark::State& state) {
  Desktop d;
  const auto s = d.services();
  for (auto _ : state) {
    auto focus = murmex_desktop::focus::current_text_input_focus_with_value(s);
    benchmark::DoNotOptimize(focus);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextInputFocusWithValue);

}  // namespace
