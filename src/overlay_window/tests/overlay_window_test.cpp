// Overlay frames against the in-memory window registry: skipped repeats, the native path
// that keeps an edge, ordering front, and the monitor helpers.
#include "app_lib/overlay_window/overlay_window.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"

#include "../../tests/app_fixture.h"

namespace app_lib::overlay_window {
namespace {

using platform::Monitor;

Monitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale, std::int32_t menu = 0) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y + menu};
  m.work_area_size = {w, h - static_cast<std::uint32_t>(menu)};
  m.scale_factor = scale;
  return m;
}

class OverlayWindowTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    windows->set_monitors({monitor("Main", 0, 0, 1440, 900, 1.0)});
    platform::WindowOptions options;
    options.visible = false;
    ASSERT_TRUE(windows->create("companion", options));
  }
  int frame_sets() const { return windows->state("companion")->frame_sets; }
};

TEST_F(OverlayWindowTest, AnUnchangedFrameIsAppliedOnceUntilAMoveForgetsIt) {
  apply_window_frame_with_transition(handle(), "companion", {100, 200, 2.0}, std::nullopt, 44, 44);
  const int after_first = frame_sets();
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(windows->state("companion")->position, (platform::PhysicalPosition{100, 200}));
  // Pixels at the placement's scale, though the fake's display is at scale 1.
  EXPECT_EQ(windows->state("companion")->size, (platform::PhysicalSize{88, 88}));

  apply_window_frame_with_transition(handle(), "companion", {100, 200, 2.0}, std::nullopt, 44, 44);
  EXPECT_EQ(frame_sets(), after_first);

  apply_window_position(handle(), "companion", {5, 6});
  const int after_move = frame_sets();
  apply_window_frame_with_transition(handle(), "companion", {100, 200, 2.0}, std::nullopt, 44, 44);
  EXPECT_GT(frame_sets(), after_move);
  EXPECT_EQ(windows->state("companion")->position, (platform::PhysicalPosition{100, 200}));
}

TEST_F(OverlayWindowTest, AScaleThatIsNotFiniteAndPositiveCountsAsOne) {
  // The cache key holds the physical size: with scale 1 a 44-point frame is 44 pixels, so
  // applying it once at scale 1 makes every bad scale a repeat.
  apply_window_frame_with_transition(handle(), "companion", {0, 0, 1.0}, std::nullopt, 44, 44);
  const int sets = frame_sets();
  for (double bad : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    apply_window_frame_with_transition(handle(), "companion", {0, 0, bad}, std::nullopt, 44, 44);
    EXPECT_EQ(frame_sets(), sets);
  }
  apply_window_frame_with_transition(handle(), "companion", {0, 0, 2.0}, std::nullopt, 44, 44);
  EXPECT_GT(frame_sets(), sets);
}

TEST_F(OverlayWindowTest, AVisibleWindowKeepsTheRequestedEdgeThroughItsNativeFrame) {
  ASSERT_TRUE(windows->show("companion"));
  ASSERT_TRUE(windows->set_native_frame("companion", {50, 500, 100, 100}, true, false));
  apply_window_frame_with_transition(handle(), "companion", {900, 900, 1.0}, SizeTransition::KeepTop, 100, 300);
  auto top = windows->native_frame("companion");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (platform::NativeFrame{50, 300, 100, 300}));  // the top edge stays at 600

  apply_window_frame_with_transition(handle(), "companion", {900, 900, 1.0}, SizeTransition::KeepBottom, 100, 120);
  EXPECT_EQ(*windows->native_frame("companion"), (platform::NativeFrame{50, 300, 100, 120}));

  // Without a transition the portable calls place it where asked, visible or not.
  apply_window_frame_with_transition(handle(), "companion", {480, 250, 1.0}, std::nullopt, 480, 250);
  EXPECT_EQ(windows->state("companion")->position, (platform::PhysicalPosition{480, 250}));
  EXPECT_EQ(windows->state("companion")->size, (platform::PhysicalSize{480, 250}));
}

TEST_F(OverlayWindowTest, AWindowWithoutNativeFrameTakesThePortablePathEvenWithATransition) {
  ASSERT_TRUE(windows->show("companion"));
  windows->set_native_windows(false);
  apply_window_frame_with_transition(handle(), "companion", {10, 20, 1.0}, SizeTransition::KeepBottom, 60, 70);
  EXPECT_EQ(windows->state("companion")->position, (platform::PhysicalPosition{10, 20}));
  EXPECT_EQ(windows->state("companion")->size, (platform::PhysicalSize{60, 70}));
}

TEST_F(OverlayWindowTest, OrderFrontTouchesOnlyAHiddenWindowAndFallsBackToShowing) {
  order_front(handle(), "companion");
  EXPECT_EQ(windows->state("companion")->order_front_calls, 1);
  EXPECT_TRUE(windows->state("companion")->visible);
  order_front(handle(), "companion");
  EXPECT_EQ(windows->state("companion")->order_front_calls, 1);  // already visible

  ASSERT_TRUE(windows->hide("companion"));
  windows->set_native_windows(false);
  order_front(handle(), "companion");
  EXPECT_TRUE(windows->state("companion")->visible);
  EXPECT_EQ(windows->state("companion")->order_front_calls, 1);
}

TEST_F(OverlayWindowTest, MonitorIdsNameTheWorkAreaAndGoStaleWhenItChanges) {
  const Monitor unnamed = monitor(std::nullopt, 0, 0, 1512, 982, 2.0, 25);
  Monitor docked = unnamed;
  docked.work_area_size.height = 944;
  EXPECT_EQ(monitor_id(docked), "monitor:0:25:1512:944:2.00");
  EXPECT_EQ(monitor_id(monitor("Studio", -1920, 0, 1920, 1080, 1.25)), "Studio:-1920:0:1920:1080:1.25");

  windows->set_monitors({unnamed});
  const std::string before = monitor_id(unnamed);
  ASSERT_TRUE(monitor_by_id(handle(), before));
  windows->set_monitors({docked});  // the Dock moved
  EXPECT_FALSE(monitor_by_id(handle(), before));
  windows->fail_monitor_queries("no displays");
  EXPECT_FALSE(monitor_by_id(handle(), monitor_id(docked)));
}

TEST_F(OverlayWindowTest, TheCursorMonitorIsTheOneHoldingItElseTheNearestFrame) {
  const Monitor left = monitor("Left", 0, 0, 1440, 900, 2.0, 25);
  const Monitor right = monitor("Right", 1440, 0, 1920, 1080, 1.0);
  windows->set_monitors({left, right});
  struct Case {
    const char* name;
    platform::PhysicalPosition cursor;
    const char* expected;
  };
  const Case cases[] = {
      {"inside the left work area", {100, 100}, "Left"},
      {"on the left menu bar (frame only)", {100, 10}, "Left"},
      {"the right edge of the left is the right's", {1440, 10}, "Right"},
      {"past the right, nearest is the right", {4000, 50}, "Right"},
      {"below the left, nearest is the left", {10, 5000}, "Left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows->set_cursor_position(c.cursor);
    auto found = cursor_monitor(handle(), "Pet");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, c.expected);
  }
  // The right edge of the only monitor is outside it, and nearest at distance 0.
  windows->set_monitors({left});
  windows->set_cursor_position({1440, 300});
  ASSERT_TRUE(cursor_monitor(handle(), "Pet"));
  windows->set_monitors({});
  EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
  windows->fail_monitor_queries("cursor unreadable");
  EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
}

// The only monitor is the cursor's wherever it is: the pointer is asked only when there
// is a choice (on X11 each question wakes the connection's thread).
TEST_F(OverlayWindowTest, TheOnlyMonitorIsTheCursorsWithoutAskingForThePointer) {
  windows->set_cursor_position({5000, 5000});
  const auto asked = windows->cursor_queries();
  for (int tick = 0; tick < 4; ++tick) {
    auto found = cursor_monitor(handle(), "Pet");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Main");
  }
  EXPECT_EQ(windows->cursor_queries(), asked);
  windows->set_monitors({monitor("Main", 0, 0, 1440, 900, 1.0), monitor("Right", 1440, 0, 1920, 1080, 1.0)});
  auto found = cursor_monitor(handle(), "Pet");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Right");
  EXPECT_EQ(windows->cursor_queries(), asked + 1);
}

// The pet's watcher asks for the cursor every tick: a failure that repeats is logged
// once, a new one again, and a recovery once.
TEST_F(OverlayWindowTest, ARepeatedCursorFailureIsLoggedOnceAndAgainWhenItChanges) {
  base::log::testing::CaptureSink logs;
  auto warnings = [&logs] {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("[Drevan] Failed to read cursor position") ||
          line.message.starts_with("[Drevan] Cursor position")) {
        out.push_back(line.message);
      }
    }
    return out;
  };
  // Two monitors: with one the pointer is never asked.
  windows->set_monitors({monitor("Main", 0, 0, 1440, 900, 1.0), monitor("Right", 1440, 0, 1920, 1080, 1.0)});
  windows->fail_monitor_queries("unsupported: no X11 session");
  for (int tick = 0; tick < 60; ++tick) EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
  EXPECT_FALSE(cursor_monitor(handle(), "screenshot quick ask"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[Drevan] Failed to read cursor position for Pet: unsupported: no X11 session",
                            "[Drevan] Failed to read cursor position for screenshot quick ask: unsupported: no X11 session"}));
  logs.clear();
  windows->fail_monitor_queries("the X connection is gone");
  EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
  EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
  windows->fail_monitor_queries(std::nullopt);
  EXPECT_TRUE(cursor_monitor(handle(), "Pet"));
  EXPECT_TRUE(cursor_monitor(handle(), "Pet"));
  windows->fail_monitor_queries("the X connection is gone");
  EXPECT_FALSE(cursor_monitor(handle(), "Pet"));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "[Drevan] Failed to read cursor position for Pet: the X connection is gone",
                            "[Drevan] Cursor position for Pet is readable again",
                            "[Drevan] Failed to read cursor position for Pet: the X connection is gone"}));
}

}  // namespace
}  // namespace app_lib::overlay_window
