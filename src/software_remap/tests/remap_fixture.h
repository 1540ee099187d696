// An application with the shortcut module and software remapping over the fake event
// tap, the recording key poster, fake global shortcuts and key state.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/software_remap/runtime.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/keyboard_event_tap.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::software_remap::testing {

inline constexpr std::uint16_t kF13 = 105, kF14 = 107, kF15 = 113, kF20 = 90, kA = 0, kC = 8, kV = 9, kK = 40,
                               kCmd = 55;

inline platform::TapEvent key_down(std::uint16_t code, bool autorepeat = false) {
  return {platform::TapEventType::KeyDown, code, autorepeat, 0, 0};
}
inline platform::TapEvent key_up(std::uint16_t code) { return {platform::TapEventType::KeyUp, code, false, 0, 0}; }

// Polls `condition` until it holds or `bound` passes (for state other threads reach).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RemapApp : public app_lib::testing::AppTest {
 protected:
  void SetUp() override { boot(); }
  void boot() {
    AppOptions options;
    shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
    register_software_remap_module(options, RemapPlatform{taps, poster});
    start(std::move(options));
  }
  void TearDown() override {
    if (app) app->exit();
  }

  // Feeds events and waits until the tap has delivered them all.
  void feed(std::initializer_list<platform::TapEvent> events) {
    const auto before = taps->delivered().size();
    for (const auto& e : events) taps->feed(e);
    ASSERT_TRUE(taps->wait_delivered(before + events.size(), std::chrono::seconds(10)));
  }
  // The posted events as (code, down) pairs.
  [[nodiscard]] std::vector<std::pair<std::uint16_t, bool>> posted_keys() const {
    std::vector<std::pair<std::uint16_t, bool>> out;
    for (const auto& p : poster->posted()) out.emplace_back(p.event.code, p.event.down);
    return out;
  }
  [[nodiscard]] SoftwareRemapStatus status() const { return get_software_remap_config(handle()).status; }

  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<platform::fake::FakeKeyboardEventTaps> taps =
      std::make_shared<platform::fake::FakeKeyboardEventTaps>();
  std::shared_ptr<platform::fake::FakeKeyEventPoster> poster = std::make_shared<platform::fake::FakeKeyEventPoster>();
};

}  // namespace app_lib::software_remap::testing
