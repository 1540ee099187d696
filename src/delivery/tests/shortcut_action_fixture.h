// A delivery test with the real shortcut runtime installed, whose actions start as a user's
// tap of the "toggle" shortcut does: a gate token and a new current voice surface.
#pragma once

#include <memory>

#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/runtime/clock.h"
#include "delivery_fixture.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::delivery::test {

inline const shortcut::ShortcutGesture kActionTap{shortcut::GestureKind::Tap, "toggle",
                                                  shortcut::VoiceShortcutActivationMode::ShortPress};

class ShortcutActionTest : public DeliveryTest {
 protected:
  ShortcutActionTest() { shortcut::install_shortcut_runtime(shortcuts); }
  ~ShortcutActionTest() override { shortcut::install_shortcut_runtime(nullptr); }

  // Starts a shortcut process bound to a new current surface; its receipt.
  DeliveryOperationReceipt start_action() {
    auto decision = shortcuts->handle_gesture(kActionTap);
    EXPECT_EQ(decision.kind, shortcut::DecisionKind::Start);
    auto surface = shortcuts->begin_and_bind_voice_surface("toggle", *decision.token);
    EXPECT_TRUE(surface);
    return DeliveryOperationReceipt{decision.token, std::nullopt, surface};
  }

  base::rt::ManualClock gesture_clock;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts = std::make_shared<shortcut::ShortcutRuntime>(
      gesture_clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr, [] { return base::Status{}; });
};

}  // namespace app_lib::delivery::test
