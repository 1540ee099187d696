// The page registry with recording pages: what a page receives for each window change,
// the event rules for windows with and without pages, take-over and the viewed query.
#include "app_lib/window_host/page_windows.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace app_lib::window_host {
namespace {

using base::json::Value;

class RecordingPage final : public PageLink {
 public:
  void send(PageFrame frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  // The text frames as JSON, the connect-time state dropped.
  std::vector<Value> messages() {
    std::lock_guard lock(mu);
    std::vector<Value> out;
    for (const auto& f : frames) {
      if (f.kind != PageFrame::Kind::text) continue;
      auto v = base::json::parse(f.data);
      if (v && v->value("window", "") != "state") out.push_back(*v);
    }
    return out;
  }
  std::mutex mu;
  std::vector<PageFrame> frames;
};

class FixedDisplays final : public platform::Displays {
 public:
  base::Result<std::vector<platform::Monitor>> monitors() const override { return std::vector{monitor}; }
  base::Result<std::optional<platform::Monitor>> primary() const override { return std::optional{monitor}; }
  base::Result<platform::PhysicalPosition> cursor() const override { return platform::PhysicalPosition{5, 6}; }
  platform::Monitor monitor{"screen", {1000, 800}, {0, 0}, {0, 40}, {1000, 760}, 1.0};
};

platform::WindowOptions hidden_window(platform::LogicalSize size = {800, 600}) {
  platform::WindowOptions options;
  options.size = size;
  options.visible = false;
  options.focus = false;
  return options;
}

TEST(PageWindows, EachWindowChangeReachesThePageAsTheApplicationMakesIt) {
  PageWindows windows(std::make_shared<FixedDisplays>());
  ASSERT_TRUE(windows.create("companion", hidden_window({200, 220})));
  auto page = std::make_shared<RecordingPage>();
  ASSERT_TRUE(windows.attach_page("companion", page));
  {
    std::lock_guard lock(page->mu);
    ASSERT_EQ(page->frames.size(), 1u);
    auto state = base::json::parse(page->frames[0].data);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["window"], "state");
    EXPECT_EQ((*state)["visible"], false);
    // Centred on the primary display's work area at creation.
    EXPECT_EQ((*state)["position"]["x"], 400);
    EXPECT_EQ((*state)["position"]["y"], 310);
  }

  struct Case {
    const char* change;
    std::function<base::Status()> make;
    const char* field;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"shown", [&] { return windows.show("companion"); }, nullptr, nullptr},
      {"focused", [&] { return windows.focus("companion"); }, nullptr, nullptr},
      {"position", [&] { return windows.set_position("companion", {-20, 30}); }, "x", -20},
      {"size", [&] { return windows.set_size("companion", {300, 100}); }, "height", 100},
      {"logical_size", [&] { return windows.set_logical_size("companion", {250.5, 90}); }, "width", 250.5},
      {"centred", [&] { return windows.center("companion"); }, "y", 40 + (760 - 90) / 2},
      {"panel", [&] { return windows.set_panel_properties("companion", {}); }, "properties", nullptr},
      {"ignore_cursor_events", [&] { return windows.set_ignore_cursor_events("companion", true); }, "ignore", true},
      {"native_frame", [&] { return windows.set_native_frame("companion", {10, 700, 200, 50}, true, false); },
       "display", true},
      {"hidden", [&] { return windows.hide("companion"); }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::size_t before = page->messages().size();
    ASSERT_TRUE(c.make());
    auto messages = page->messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back()["window"], c.change);
    if (c.field && !c.expected.is_null()) {
      EXPECT_EQ(messages.back()[c.field], c.expected);
    }
  }
  // The native frame is the kept frame in bottom-left coordinates of the primary display.
  EXPECT_EQ(*windows.position("companion"), (platform::PhysicalPosition{10, 50}));
  EXPECT_EQ(*windows.native_frame("companion"), (platform::NativeFrame{10, 700, 200, 50}));
  EXPECT_FALSE(*windows.is_visible("companion"));
  EXPECT_FALSE(*windows.is_focused("companion"));
  // A hide of a hidden window changes nothing and tells nothing.
  const std::size_t settled = page->messages().size();
  ASSERT_TRUE(windows.hide("companion"));
  EXPECT_EQ(page->messages().size(), settled);
}

// A high-density monitor (scale 2) beside a normal one on its right: points are pixels at
// the scale of the monitor under the window, the scale the application is told.
class TwoDisplays final : public platform::Displays {
 public:
  base::Result<std::vector<platform::Monitor>> monitors() const override { return std::vector{dense, normal}; }
  base::Result<std::optional<platform::Monitor>> primary() const override { return std::optional{dense}; }
  base::Result<platform::PhysicalPosition> cursor() const override { return platform::PhysicalPosition{0, 0}; }
  platform::Monitor dense{"dense", {2000, 1600}, {0, 0}, {0, 0}, {2000, 1560}, 2.0};
  platform::Monitor normal{"normal", {1000, 800}, {2000, 0}, {2000, 0}, {1000, 800}, 1.0};
};

TEST(PageWindows, PointsArePixelsAtTheScaleOfTheMonitorUnderTheWindow) {
  PageWindows windows(std::make_shared<TwoDisplays>());
  ASSERT_TRUE(windows.create("pet", hidden_window({44, 60})));
  EXPECT_EQ(*windows.scale_factor("pet"), 2.0);
  EXPECT_EQ(*windows.size("pet"), (platform::PhysicalSize{88, 120}));

  // The pet at the dense work area's top-right corner, placed as the application places
  // it (its width in points times the monitor's scale): its right edge is the corner.
  ASSERT_TRUE(windows.set_logical_size("pet", {44, 300}));
  ASSERT_TRUE(windows.set_position("pet", {2000 - 88, 0}));
  EXPECT_EQ(*windows.size("pet"), (platform::PhysicalSize{88, 600}));
  EXPECT_EQ(windows.position("pet")->x + static_cast<std::int32_t>(windows.size("pet")->width), 2000);

  // A native frame is in points from the dense primary's bottom-left, and round-trips.
  const platform::NativeFrame frame = *windows.native_frame("pet");
  EXPECT_EQ(frame, (platform::NativeFrame{956, 500, 44, 300}));
  ASSERT_TRUE(windows.set_native_frame("pet", {956, 480, 44, 320}, true, false));
  EXPECT_EQ(*windows.position("pet"), (platform::PhysicalPosition{1912, 0}));
  EXPECT_EQ(*windows.size("pet"), (platform::PhysicalSize{88, 640}));

  // On the normal monitor a point is a pixel.
  ASSERT_TRUE(windows.set_position("pet", {2100, 100}));
  EXPECT_EQ(*windows.scale_factor("pet"), 1.0);
  ASSERT_TRUE(windows.set_logical_size("pet", {44, 300}));
  EXPECT_EQ(*windows.size("pet"), (platform::PhysicalSize{44, 300}));
}

TEST(PageWindows, EventsReachConnectedPagesAndAWindowWithoutOneFailsByName) {
  PageWindows windows(nullptr);
  ASSERT_TRUE(windows.create("main", {}));
  ASSERT_TRUE(windows.create("companion", hidden_window()));
  auto page = std::make_shared<RecordingPage>();
  ASSERT_TRUE(windows.attach_page("main", page));

  ASSERT_TRUE(windows.emit_all("pet-activity-changed", R"({"n":1})"));
  ASSERT_TRUE(windows.emit_to("main", "murmex-account-changed", ""));
  auto messages = page->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(base::json::write(messages[0]), R"({"event":"pet-activity-changed","payload":{"n":1}})");
  EXPECT_TRUE(messages[1]["payload"].is_null());

  auto missing = windows.emit_to("companion", "x", "null");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window companion has no page connected");
  EXPECT_EQ(windows.emit_to("floater", "x", "null").error(), "window not found: floater");
  EXPECT_EQ(windows.attach_page("floater", page).error(), "window not found: floater");
  EXPECT_EQ(windows.create("main", {}).error(), "window already exists: main");
  EXPECT_FALSE(windows.create("bad label", {}));
  EXPECT_FALSE(windows.available_monitors());
  EXPECT_FALSE(windows.cursor_position());
}

TEST(PageWindows, ANewerPageTakesOverAndOnlyAShownWindowWithAPageIsViewed) {
  PageWindows windows(nullptr);
  ASSERT_TRUE(windows.create("companion", hidden_window()));
  std::vector<std::string> changes;
  windows.on_view_change([&](std::string_view label) { changes.emplace_back(label); });

  auto first = std::make_shared<RecordingPage>();
  auto second = std::make_shared<RecordingPage>();
  auto first_id = windows.attach_page("companion", first);
  ASSERT_TRUE(first_id);
  EXPECT_FALSE(windows.is_viewed("companion"));  // hidden
  ASSERT_TRUE(windows.show("companion"));
  EXPECT_TRUE(windows.is_viewed("companion"));

  auto second_id = windows.attach_page("companion", second);
  ASSERT_TRUE(second_id);
  {
    std::lock_guard lock(first->mu);
    ASSERT_FALSE(first->frames.empty());
    EXPECT_EQ(first->frames.back().kind, PageFrame::Kind::close);
    EXPECT_EQ(first->frames.back().data, "replaced by a newer page");
  }
  // The replaced page leaving does not take the newer one with it.
  windows.detach_page("companion", *first_id);
  EXPECT_TRUE(windows.is_viewed("companion"));
  ASSERT_TRUE(windows.emit_to("companion", "e", "1"));
  EXPECT_EQ(first->messages().size(), 1u);  // "shown" only
  EXPECT_EQ(second->messages().size(), 1u);

  windows.detach_page("companion", *second_id);
  EXPECT_FALSE(windows.is_viewed("companion"));
  EXPECT_FALSE(windows.has_page("companion"));
  EXPECT_EQ(changes, (std::vector<std::string>{"companion", "companion", "companion", "companion"}));
}

TEST(PageWindows, ACloseRequestGoesToTheCloseHandler) {
  PageWindows windows(nullptr);
  ASSERT_TRUE(windows.create("main", {}));
  ASSERT_TRUE(windows.create("settings", {}));
  windows.set_close_handler([](std::string_view label) {
    return label == "main" ? platform::CloseAction::Hide : platform::CloseAction::Close;
  });
  ASSERT_TRUE(windows.request_close("main"));
  ASSERT_TRUE(windows.request_close("settings"));
  EXPECT_FALSE(*windows.is_visible("main"));
  EXPECT_EQ(windows.labels(), (std::vector<std::string>{"main"}));
}

}  // namespace
}  // namespace app_lib::window_host
