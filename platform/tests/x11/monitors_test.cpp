// The monitors of RandR replies (a table over two outputs: primary, off and disconnected
// outputs, a work area that covers a panel), and of a real Xvfb.
#include "x11/monitors.h"

#include <gtest/gtest.h>

#include "platform/x11/desktop.h"
#include "xvfb_fixture.h"

namespace platform::x11::detail {
namespace {

TEST(X11Monitors, OutputsBecomeMonitorsWithTheirWorkAreaAndThePrimaryRule) {
  const OutputFacts left{.id = 10, .name = "DP-1", .crtc = Rect{0, 0, 1920, 1080}};
  const OutputFacts right{.id = 11, .name = "HDMI-1", .crtc = Rect{1920, 0, 1280, 1024}};
  const OutputFacts off{.id = 12, .name = "VGA-1", .crtc = std::nullopt};
  // A panel of 30 pixels along the top of the whole desktop.
  const Rect panel_cut{0, 30, 3200, 1050};
  struct Case {
    const char* what;
    std::vector<OutputFacts> outputs;
    std::uint32_t primary;
    std::optional<Rect> work;
    std::size_t count;
    std::optional<std::size_t> primary_index;
    Rect second_area;  // the work area of the last monitor
  };
  const std::vector<Case> cases = {
      {"RandR primary second", {left, right}, 11, panel_cut, 2, 1, Rect{1920, 30, 1280, 994}},
      {"no primary: the first", {left, right}, 0, panel_cut, 2, 0, Rect{1920, 30, 1280, 994}},
      {"primary is off: the first", {off, right}, 12, std::nullopt, 1, 0, Rect{1920, 0, 1280, 1024}},
      {"work area elsewhere: the whole output", {left, right}, 10, Rect{0, 0, 1920, 1080}, 2, 0,
       Rect{1920, 0, 1280, 1024}},
      {"no outputs", {off}, 12, std::nullopt, 0, std::nullopt, Rect{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = monitors_from(c.outputs, c.primary, c.work);
    ASSERT_EQ(list.monitors.size(), c.count);
    EXPECT_EQ(list.primary, c.primary_index);
    if (c.count == 0) continue;
    const Monitor& last = list.monitors.back();
    EXPECT_EQ(last.work_area_position, (PhysicalPosition{c.second_area.x, c.second_area.y}));
    EXPECT_EQ(last.work_area_size, (PhysicalSize{c.second_area.width, c.second_area.height}));
    EXPECT_EQ(last.scale_factor, 1.0);
  }
  const auto two = monitors_from({left, right}, 11, panel_cut);
  EXPECT_EQ(two.monitors[0].name, "DP-1");
  EXPECT_EQ(two.monitors[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(two.monitors[0].work_area_size, (PhysicalSize{1920, 1050}));
  EXPECT_EQ(two.monitors[1].position, (PhysicalPosition{1920, 0}));
}

TEST(X11Monitors, AnXvfbServerHasOneMonitorAndAPointer) {
  auto server = testing::Xvfb::start();
  if (!server && testing::skip_without_xvfb()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server) << server.error();
  auto desktop = open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  auto monitors = desktop->displays->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_GT(monitors->front().size.width, 0u);
  auto primary = desktop->displays->primary();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ(**primary, monitors->front());
  auto cursor = desktop->displays->cursor();
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_GE(cursor->x, 0);
}

}  // namespace
}  // namespace platform::x11::detail
