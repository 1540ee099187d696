#include "platform/fake/windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::CloseAction;
using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::WindowOptions;
using platform::fake::EmittedEvent;
using platform::fake::FakeWindows;

WindowOptions options(bool visible = true) {
  WindowOptions o;
  o.url = "index.html";
  o.title = "Murmex";
  o.size = {400, 300};
  o.visible = visible;
  return o;
}

Monitor display(std::string name, std::int32_t x, std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, 0};
  m.size = {w, h};
  m.work_area_position = {x, 50};
  m.work_area_size = {w, h - 50};
  m.scale_factor = scale;
  return m;
}

TEST(FakeWindows, CreatesWindowsByLabelAndRefusesDuplicatesAndBadLabels) {
  FakeWindows w;
  ASSERT_TRUE(w.create("main", options()));
  ASSERT_TRUE(w.create("companion", options(false)));
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"main", "companion"}));
  EXPECT_TRUE(w.exists("main"));
  EXPECT_FALSE(w.exists("pet"));

  auto dup = w.create("main", options());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "window already exists: main");
  for (const char* bad : {"", "main window", "main\n", "ü"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(w.create(bad, options()));
  }
  EXPECT_EQ(w.labels().size(), 2u);
}

TEST(FakeWindows, EveryOperationOnAMissingLabelSaysWindowNotFound) {
  FakeWindows w;
  const std::string expected = "window not found: ghost";
  EXPECT_EQ(w.show("ghost").error(), expected);
  EXPECT_EQ(w.hide("ghost").error(), expected);
  EXPECT_EQ(w.focus("ghost").error(), expected);
  EXPECT_EQ(w.destroy("ghost").error(), expected);
  EXPECT_EQ(w.is_visible("ghost").error(), expected);
  EXPECT_EQ(w.is_focused("ghost").error(), expected);
  EXPECT_EQ(w.position("ghost").error(), expected);
  EXPECT_EQ(w.set_position("ghost", {1, 2}).error(), expected);
  EXPECT_EQ(w.size("ghost").error(), expected);
  EXPECT_EQ(w.set_size("ghost", {1, 2}).error(), expected);
  EXPECT_EQ(w.set_logical_size("ghost", {1, 2}).error(), expected);
  EXPECT_EQ(w.center("ghost").error(), expected);
  EXPECT_EQ(w.scale_factor("ghost").error(), expected);
  EXPECT_EQ(w.emit_to("ghost", "app-event", "null").error(), expected);
  EXPECT_EQ(w.user_close("ghost").error(), expected);
}

TEST(FakeWindows, ShowHideAndFocusMoveOnlyTheirWindow) {
  FakeWindows w;
  ASSERT_TRUE(w.create("main", options()));
  ASSERT_TRUE(w.create("settings", options(false)));
  EXPECT_TRUE(*w.is_focused("main"));
  EXPECT_FALSE(*w.is_visible("settings"));

  ASSERT_TRUE(w.show("settings"));
  ASSERT_TRUE(w.focus("settings"));
  EXPECT_TRUE(*w.is_visible("settings"));
  EXPECT_TRUE(*w.is_focused("settings"));
  EXPECT_FALSE(*w.is_focused("main"));

  ASSERT_TRUE(w.hide("settings"));
  EXPECT_FALSE(*w.is_visible("settings"));
  EXPECT_FALSE(*w.is_focused("settings"));
  EXPECT_TRUE(*w.is_visible("main"));

  // A panel never takes keyboard focus.
  auto panel = options();
  panel.panel = true;
  ASSERT_TRUE(w.create("pet", panel));
  ASSERT_TRUE(w.focus("pet"));
  EXPECT_FALSE(*w.is_focused("pet"));
}

TEST(FakeWindows, GeometryFollowsTheDisplayScale) {
  FakeWindows w;
  w.set_monitors({display("Built-in", 0, 2880, 1800, 2.0), display("External", 2880, 1920, 1080, 1.0)});
  ASSERT_TRUE(w.create("main", options()));
  // Centred in the primary work area at scale 2.
  EXPECT_EQ(*w.size("main"), (PhysicalSize{800, 600}));
  EXPECT_EQ(*w.position("main"), (PhysicalPosition{1040, 50 + (1750 - 600) / 2}));
  EXPECT_EQ(*w.scale_factor("main"), 2.0);

  ASSERT_TRUE(w.set_position("main", {3000, 100}));
  EXPECT_EQ(*w.scale_factor("main"), 1.0);
  // Halves round away from zero.
  ASSERT_TRUE(w.set_logical_size("main", LogicalSize{100.5, 20.4}));
  EXPECT_EQ(*w.size("main"), (PhysicalSize{101, 20}));
  ASSERT_TRUE(w.set_size("main", {200, 100}));
  ASSERT_TRUE(w.center("main"));
  EXPECT_EQ(*w.position("main"), (PhysicalPosition{2880 + 860, 50 + 465}));
}

TEST(FakeWindows, MonitorsAndCursorAreScriptedAndCanFail) {
  FakeWindows w;
  ASSERT_EQ(w.available_monitors()->size(), 1u);
  w.set_monitors({});
  EXPECT_TRUE(w.available_monitors()->empty());
  EXPECT_FALSE(w.primary_monitor()->has_value());
  w.set_cursor_position({-5, 7});
  EXPECT_EQ(*w.cursor_position(), (PhysicalPosition{-5, 7}));
  w.fail_monitor_queries("display list unavailable");
  EXPECT_EQ(w.available_monitors().error(), "display list unavailable");
  EXPECT_EQ(w.primary_monitor().error(), "display list unavailable");
  EXPECT_EQ(w.cursor_position().error(), "display list unavailable");
}

TEST(FakeWindows, CloseHidesOrDestroysAsTheHandlerDecides) {
  FakeWindows w;
  ASSERT_TRUE(w.create("main", options()));
  ASSERT_TRUE(w.create("about", options()));
  // Without a handler a close destroys the window.
  EXPECT_EQ(*w.user_close("about"), CloseAction::Close);
  EXPECT_FALSE(w.exists("about"));

  std::vector<std::string> asked;
  w.set_close_handler([&](std::string_view label) {
    asked.emplace_back(label);
    // The handler may use the registry (it runs outside the registry lock).
    EXPECT_TRUE(w.exists(label));
    return CloseAction::Hide;
  });
  EXPECT_EQ(*w.user_close("main"), CloseAction::Hide);
  EXPECT_TRUE(w.exists("main"));
  EXPECT_FALSE(*w.is_visible("main"));
  EXPECT_EQ(asked, std::vector<std::string>{"main"});
  // A programmatic destroy does not ask.
  ASSERT_TRUE(w.destroy("main"));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(w.labels().empty());
}

TEST(FakeWindows, RecordsEmitsToOneWindowAndToAll) {
  FakeWindows w;
  ASSERT_TRUE(w.emit_all("startup-service-changed", "{}"));  // no window yet: fine
  ASSERT_TRUE(w.create("main", options()));
  ASSERT_TRUE(w.create("companion", options(false)));
  ASSERT_TRUE(w.emit_all("voice-engine-status", R"({"status":"ready"})"));
  ASSERT_TRUE(w.emit_to("companion", "pet-floating-presentation-requested", "null"));

  const std::vector<EmittedEvent> expected{
      {std::nullopt, "startup-service-changed", "{}", {}},
      {std::nullopt, "voice-engine-status", R"({"status":"ready"})", {"main", "companion"}},
      {"companion", "pet-floating-presentation-requested", "null", {"companion"}},
  };
  EXPECT_EQ(w.take_emitted(), expected);
  EXPECT_TRUE(w.emitted().empty());
}

TEST(FakeWindows, RefusedEmitsAreErrorsAndNotRecorded) {
  FakeWindows w;
  ASSERT_TRUE(w.create("main", options()));
  EXPECT_EQ(w.emit_all("bad name", "null").error(), "invalid event name: bad name");
  w.fail_emits("webview gone");
  EXPECT_EQ(w.emit_all("app-event", "null").error(), "webview gone");
  EXPECT_EQ(w.emit_to("main", "app-event", "null").error(), "webview gone");
  EXPECT_TRUE(w.emitted().empty());
  w.fail_emits(std::nullopt);
  EXPECT_TRUE(w.emit_to("main", "app-event", "null"));
  EXPECT_EQ(w.emitted().size(), 1u);
}

}  // namespace

namespace {

TEST(FakeWindows, TheNativeFrameIsInPointsFromTheBottomLeftOfThePrimaryDisplay) {
  FakeWindows w;
  w.set_monitors({display("Retina", 0, 1440, 900, 2.0)});
  ASSERT_TRUE(w.create("pet", options(false)));
  ASSERT_TRUE(w.set_position("pet", {200, 100}));
  ASSERT_TRUE(w.set_size("pet", {88, 88}));
  auto frame = w.native_frame("pet");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (platform::NativeFrame{100, 356, 44, 44}));  // (900 - 100 - 88) / 2 up from the bottom
  ASSERT_TRUE(w.set_native_frame("pet", {100, 356, 44, 100}, true, false));
  EXPECT_EQ(w.state("pet")->size, (PhysicalSize{88, 200}));
  EXPECT_EQ(w.state("pet")->position, (PhysicalPosition{200, -12}));  // the bottom edge stayed

  EXPECT_TRUE(w.order_front("pet"));
  EXPECT_TRUE(w.state("pet")->visible);
  EXPECT_FALSE(w.state("pet")->focused);
  ASSERT_TRUE(w.set_panel_properties("pet", platform::PanelProperties{}));
  EXPECT_EQ(w.state("pet")->panel->level, 1000);

  w.set_native_windows(false);
  EXPECT_EQ(w.order_front("pet").error(), "unsupported: pet has no native window on this machine");
  EXPECT_FALSE(w.native_frame("pet"));
  EXPECT_EQ(w.native_frame("ghost").error(), "window not found: ghost");
}

}  // namespace
