// The keyboard event tap and HID input monitoring on this machine (none), and the fake
// tap's threading.
#include "platform/keyboard_event_tap.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/keyboard_event_tap.h"
#include "platform/hid_input_monitor.h"

namespace platform {
namespace {

TEST(LinuxKeyboardEventTaps, AnswerTheirFailures) {
  auto taps = system_keyboard_event_taps();
  EXPECT_FALSE(taps->supported());
  EXPECT_EQ(taps->create_tap([](const TapEvent&) { return TapVerdict::Pass; }).error(),
            "keyboard event taps are unavailable on Linux");
  auto hid = system_hid_input_monitoring();
  EXPECT_EQ(hid->open({1, 2, std::nullopt}, [](const HidInputValue&) {}).error(),
            "HID input monitoring is unavailable on Linux");
  EXPECT_EQ(tap_event_type_number(TapEventType::DisabledByUserInput), 0xFFFFFFFFu);
}

TEST(FakeKeyboardEventTaps, DeliversOnTheRunningThreadAndStopsBeforeOrDuringRun) {
  auto taps = std::make_shared<fake::FakeKeyboardEventTaps>();
  auto tap = taps->create_tap([](const TapEvent& e) { return e.key_code == 1 ? TapVerdict::Drop : TapVerdict::Pass; });
  ASSERT_TRUE(tap);
  taps->feed({TapEventType::KeyDown, 1, false, 0, 0});
  taps->feed({TapEventType::KeyUp, 2, false, 0, 0});
  std::thread runner([&] { (*tap)->run(); });
  ASSERT_TRUE(taps->wait_delivered(2, std::chrono::seconds(10)));
  (*tap)->stop();
  runner.join();
  auto delivered = taps->delivered();
  EXPECT_EQ(delivered[0].verdict, TapVerdict::Drop);
  EXPECT_EQ(delivered[1].verdict, TapVerdict::Pass);
  EXPECT_EQ(delivered[0].thread, delivered[1].thread);

  auto second = taps->create_tap([](const TapEvent&) { return TapVerdict::Pass; });
  (*second)->stop();
  (*second)->run();  // returns at once
  taps->fail_create("no Accessibility");
  EXPECT_EQ(taps->create_tap([](const TapEvent&) { return TapVerdict::Pass; }).error(), "no Accessibility");
}

}  // namespace
}  // namespace platform
