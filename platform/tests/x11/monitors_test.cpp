// The monitors of RandR replies (a table over two outputs: primary, off and disconnected
// outputs, a work area that covers a panel), and of a real Xvfb.
#include "x11/monitors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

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
    const auto list = monitors_from(c.outputs, c.primary, DesktopFacts{.work_area = c.work});
    ASSERT_EQ(list.monitors.size(), c.count);
    EXPECT_EQ(list.primary, c.primary_index);
    if (c.count == 0) continue;
    const Monitor& last = list.monitors.back();
    EXPECT_EQ(last.work_area_position, (PhysicalPosition{c.second_area.x, c.second_area.y}));
    EXPECT_EQ(last.work_area_size, (PhysicalSize{c.second_area.width, c.second_area.height}));
    EXPECT_EQ(last.scale_factor, 1.0) << "no DPI known";
  }
  const auto two = monitors_from({left, right}, 11, DesktopFacts{.work_area = panel_cut});
  EXPECT_EQ(two.monitors[0].name, "DP-1");
  EXPECT_EQ(two.monitors[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(two.monitors[0].work_area_size, (PhysicalSize{1920, 1050}));
  EXPECT_EQ(two.monitors[1].position, (PhysicalPosition{1920, 0}));
}

// Two outputs of different heights with a panel on one: the window manager's own
// per-monitor areas first, else the docks' struts cut per monitor; the one desktop-wide
// _NET_WORKAREA cannot describe it.
TEST(X11Monitors, EachMonitorHasItsOwnWorkArea) {
  const OutputFacts left{.id = 10, .name = "DP-1", .crtc = Rect{0, 0, 1920, 1080}};
  const OutputFacts right{.id = 11, .name = "HDMI-1", .crtc = Rect{1920, 0, 1280, 1024}};
  const Rect root{0, 0, 3200, 1080};
  // A 30-pixel panel along the bottom of the right monitor only.
  const Strut right_bottom{.bottom = 1080 - 994, .bottom_start_x = 1920, .bottom_end_x = 3199};
  // A 28-pixel panel along the top of the left monitor only.
  const Strut left_top{.top = 28, .top_start_x = 0, .top_end_x = 1919};
  struct Case {
    const char* what;
    DesktopFacts facts;
    Rect left_area, right_area;
  };
  const std::vector<Case> cases = {
      {"struts: a bottom panel on the right", {.struts = {right_bottom}, .root = root}, Rect{0, 0, 1920, 1080},
       Rect{1920, 0, 1280, 994}},
      {"struts: a top panel on the left", {.struts = {left_top}, .root = root}, Rect{0, 28, 1920, 1052},
       Rect{1920, 0, 1280, 1024}},
      {"struts: both", {.struts = {right_bottom, left_top}, .root = root}, Rect{0, 28, 1920, 1052},
       Rect{1920, 0, 1280, 994}},
      {"the manager's per-monitor areas win over the struts",
       {.monitor_areas = {Rect{1920, 0, 1280, 990}, Rect{0, 32, 1920, 1048}}, .struts = {left_top}, .root = root},
       Rect{0, 32, 1920, 1048}, Rect{1920, 0, 1280, 990}},
      {"the desktop-wide area, cut to each monitor", {.work_area = Rect{0, 28, 3200, 1052}},
       Rect{0, 28, 1920, 1052}, Rect{1920, 28, 1280, 996}},
      {"nothing published: the whole outputs", {}, Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto list = monitors_from({left, right}, 10, c.facts);
    ASSERT_EQ(list.monitors.size(), 2u);
    for (const auto& [m, want] : {std::pair{list.monitors[0], c.left_area}, std::pair{list.monitors[1], c.right_area}}) {
      EXPECT_EQ(m.work_area_position, (PhysicalPosition{want.x, want.y})) << *m.name;
      EXPECT_EQ(m.work_area_size, (PhysicalSize{want.width, want.height})) << *m.name;
    }
  }
}

// The scale from the DPI the desktop sets (Xft.dpi), else from the physical size.
TEST(X11Monitors, TheScaleFollowsTheDesktopsDpi) {
  const OutputFacts office{.id = 1, .name = "DP-1", .crtc = Rect{0, 0, 1920, 1080}, .mm_width = 531, .mm_height = 299};
  const OutputFacts laptop{.id = 2, .name = "eDP-1", .crtc = Rect{0, 0, 2560, 1600}, .mm_width = 286, .mm_height = 179};
  const OutputFacts unknown{.id = 3, .name = "VNC", .crtc = Rect{0, 0, 1920, 1080}};
  const OutputFacts bogus{.id = 4, .name = "HDMI-1", .crtc = Rect{0, 0, 3840, 2160}, .mm_width = 160, .mm_height = 90};
  EXPECT_EQ(monitor_scale(office, std::nullopt), 1.0);
  EXPECT_EQ(monitor_scale(laptop, std::nullopt), 2.25);
  EXPECT_EQ(monitor_scale(unknown, std::nullopt), 1.0);
  EXPECT_EQ(monitor_scale(bogus, std::nullopt), 1.0) << "a size no screen has counts as unknown";
  EXPECT_EQ(monitor_scale(office, 144.0), 1.5);
  EXPECT_EQ(monitor_scale(laptop, 96.0), 1.0) << "the desktop's setting decides";
  EXPECT_EQ(monitor_scale(office, 72.0), 1.0);
  EXPECT_EQ(monitors_from({laptop}, 0, DesktopFacts{.xft_dpi = 192.0}).monitors[0].scale_factor, 2.0);

  EXPECT_EQ(xft_dpi_of("Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n"), 144.0);
  EXPECT_EQ(xft_dpi_of("Xft.dpi: 120.5"), 120.5);
  EXPECT_EQ(xft_dpi_of("Xft.dpi:\tlarge\n"), std::nullopt);
  EXPECT_EQ(xft_dpi_of("*background:\tblack\n"), std::nullopt);
}

std::set<std::string> threads() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// The voluntary context switches of the given threads of this process.
long switches_of(const std::set<std::string>& tids) {
  long total = 0;
  for (const auto& tid : tids) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(X11Monitors, AnXvfbServerHasOneMonitorAndAPointer) {
  auto server = testing::Xvfb::start();
  if (!server && testing::skip_without_xvfb()) GTEST_SKIP() << server.error();
  ASSERT_TRUE(server) << server.error();
  const auto before = threads();
  auto desktop = open_desktop({.display = (*server)->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  std::set<std::string> desktop_threads;
  for (const auto& tid : threads()) {
    if (!before.contains(tid)) desktop_threads.insert(tid);
  }
  auto monitors = desktop->displays->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);

  // The kept list is answered without waking the connection's thread.
  const long woken = switches_of(desktop_threads);
  for (int i = 0; i < 50; ++i) {
    auto again = desktop->displays->monitors();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *monitors);
  }
  EXPECT_LT(switches_of(desktop_threads) - woken, 10);
  EXPECT_GT(monitors->front().size.width, 0u);
  auto primary = desktop->displays->primary();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ(**primary, monitors->front());
  auto cursor = desktop->displays->cursor();
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_GE(cursor->x, 0);

  // The list is kept between reads and read anew once the window manager publishes a
  // new work area (a root property change).
  auto keyboard = testing::Keyboard::open((*server)->display());
  ASSERT_TRUE(keyboard) << keyboard.error();
  const auto& whole = monitors->front();
  (*keyboard)->set_root_cardinals("_NET_WORKAREA", {0, 24, whole.size.width, whole.size.height - 24});
  const PhysicalSize cut{whole.size.width, whole.size.height - 24};
  std::optional<Monitor> seen;
  for (auto end = std::chrono::steady_clock::now() + testing::kPeerBound; std::chrono::steady_clock::now() < end;) {
    auto now = desktop->displays->monitors();
    ASSERT_TRUE(now) << now.error();
    seen = now->front();
    if (seen->work_area_size == cut) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen->work_area_size, cut) << "the new work area was seen";
  EXPECT_EQ(seen->work_area_position, (PhysicalPosition{0, 24}));
}

}  // namespace
}  // namespace platform::x11::detail
