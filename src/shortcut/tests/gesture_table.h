// The hold, tap and double-tap table every global-shortcut backend runs: a desktop whose
// Control+Alt+K the test holds and lets go (keys through XTest on X11, Activated and
// Deactivated from the desktop portal) feeds the gesture runtime through the shortcut
// registry, with the physical key state read from that backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/runtime/clock.h"
#include "platform/shortcuts.h"

namespace app_lib::shortcut::gesture_table {

using namespace std::chrono_literals;
using enum DecisionKind;
using Decisions = std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>>;

class RecordingHandler final : public ProcessDecisionHandler {
 public:
  void handle_process_decision(const ShortcutProcessDecision& d, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision>) override {
    std::lock_guard lock(mu);
    seen.emplace_back(d.kind, token);
    cv.notify_all();
  }
  Decisions wait(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  Decisions seen;
};

// Waits (bounded, real time) until `done`.
template <class F>
bool wait_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(200us);  // pacing a wait on another process, bounded above
  }
  return true;
}

// A desktop's global shortcuts and key state, and the test's hand on Control+Alt+K.
class ChordDesktop {
 public:
  virtual ~ChordDesktop() = default;
  [[nodiscard]] virtual std::shared_ptr<platform::GlobalShortcuts> shortcuts() const = 0;
  [[nodiscard]] virtual std::shared_ptr<platform::PhysicalKeyState> key_state() const = 0;
  virtual void chord(bool down) = 0;
};

// One gesture after another on a fresh runtime over the desktop's backends: what each
// must decide, in order.
inline void run_gesture_table(ChordDesktop& desktop) {
  // Each step: press, release, let the clock pass, or let the watchdog look.
  enum class Step { press, release, hold_threshold, gap_100ms, tick };
  struct Row {
    const char* name;
    VoiceShortcutActivationMode mode;
    std::vector<Step> steps;
    Decisions expected;
  };
  using enum Step;
  const std::vector<Row> rows{
      // The watchdog's look after the hold threshold finds the keys down; the release stops.
      {"hold", VoiceShortcutActivationMode::LongPress, {press, hold_threshold, tick, release}, {{Start, 1}, {Stop, 1}}},
      // A tap alone does nothing; the hold after it (past the double-tap window) starts.
      {"tap then hold",
       VoiceShortcutActivationMode::LongPress,
       {press, release, hold_threshold, press, hold_threshold, tick, release},
       {{Start, 1}, {Stop, 1}}},
      {"double tap", VoiceShortcutActivationMode::LongPress, {press, release, gap_100ms, press, release},
       {{StartFromDoubleTap, 1}}},
      {"toggle: tap starts, tap stops",
       VoiceShortcutActivationMode::ShortPress,
       {press, release, hold_threshold, press, release},
       {{Start, 1}, {Stop, 1}}},
      // A hold alone decides nothing until its release.
      {"toggle: a hold starts at its release",
       VoiceShortcutActivationMode::ShortPress,
       {press, hold_threshold, tick, release},
       {{Start, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::rt::ManualClock clock;
    auto handler = std::make_shared<RecordingHandler>();
    auto runtime = std::make_shared<ShortcutRuntime>(clock, desktop.key_state(), handler, [] { return base::Status{}; });
    {
      ShortcutRegistry registry(desktop.shortcuts(), runtime);
      registry.reconcile({ShortcutAction{"dictate", "Ctrl+Alt+K", row.mode, {VoiceInputTarget{}}, std::nullopt}});
      ASSERT_TRUE(desktop.shortcuts()->is_registered("Ctrl+Alt+K"));
      for (const auto step : row.steps) {
        switch (step) {
          case press:
            desktop.chord(true);
            ASSERT_TRUE(wait_until([&] { return runtime->tracked_press().has_value(); }));
            break;
          case release:
            desktop.chord(false);
            ASSERT_TRUE(wait_until([&] { return !runtime->tracked_press().has_value(); }));
            break;
          case hold_threshold:
            clock.advance(kHoldThreshold);
            break;
          case gap_100ms:
            clock.advance(100ms);
            break;
          case tick:
            runtime->tick();
            break;
        }
      }
      EXPECT_EQ(handler->wait(row.expected.size()), row.expected);
      // Nothing more comes after the table's decisions.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(handler->wait(0), row.expected);
      if (auto token = runtime->current_gate_token()) (void)runtime->finish_gate_if_token(*token);
    }
    ASSERT_FALSE(desktop.shortcuts()->is_registered("Ctrl+Alt+K")) << "the registry lets go at its end";
  }
}

}  // namespace app_lib::shortcut::gesture_table
