// Pet window placement on scripted displays: corner and manual placement, growing from
// the remembered corner, snapping to an edge, moves and the monitor list; on the page
// windows with monitors of different scales, the size of the monitor it goes to.
#include "app_lib/pet_floating/window.h"

#include <filesystem>
#include <mutex>

#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/settings_store.h"
#include "app_lib/window_host/page_windows.h"
#include "pet_fixture.h"

namespace app_lib::pet_floating {
namespace {

using testing::display;
using testing::work_area;
using Edge = PetFloatingAnchorEdge;

class PetWindowTest : public testing::PetTest {};

TEST_F(PetWindowTest, StartUpCreatesTheCompanionPanelAndSetConfigPlacesItInItsCorner) {
  // The start-up step made the panel on the fake's default display.
  auto created = pet();
  EXPECT_EQ(created.options.url, "companion.html");
  EXPECT_EQ(created.options.title, "Murmex Companion");
  ASSERT_TRUE(created.panel);
  EXPECT_EQ(*created.panel, platform::PanelProperties{});
  EXPECT_TRUE(created.visible);

  windows->set_monitors({work_area(0, 25, 1440, 875, 2.0)});
  (void)windows->take_emitted();
  auto stored = set_config(handle(), default_config());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{1352, 812}));
  EXPECT_EQ(pet().size, (platform::PhysicalSize{88, 88}));
  // The change reaches every window, then the companion; no bus here.
  auto events = emitted(kConfigChangedEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].target);
  EXPECT_EQ(events[1].target, "companion");
}

TEST_F(PetWindowTest, CornerPlacementOnTheChosenMonitor) {
  struct Case {
    const char* name;
    platform::Monitor monitor;
    std::string position;
    double w, h;
    platform::PhysicalPosition expected;
  };
  const Case cases[] = {
      {"collapsed bottom right at scale 2", work_area(0, 25, 1440, 875, 2.0), "bottom_right", 44, 44, {1352, 812}},
      {"agent panel bottom right at scale 2", work_area(0, 25, 1440, 875, 2.0), "bottom_right", 404, 248, {632, 404}},
      {"top left", work_area(0, 25, 1440, 875, 1.0), "top_left", 44, 44, {0, 25}},
      {"a work area narrower than the window", work_area(100, 0, 300, 800, 1.0), "bottom_right", 404, 248,
       {100, 552}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows->set_monitors({c.monitor});
    windows->set_cursor_position({c.monitor.work_area_position.x + 5, c.monitor.work_area_position.y + 5});
    PetFloatingConfig config = normalize_config(default_config());
    config.position = c.position;
    show_pet_window_with_size_transition(handle(), config, 2, c.w, c.h);
    EXPECT_EQ(pet().position, c.expected);
  }
}

TEST_F(PetWindowTest, AFixedMonitorThatIsGoneFallsBackToTheCursorsMonitor) {
  const auto left = display("Left", 0, 0, 1000, 800, 1.0);
  const auto right = display("Right", 1000, 0, 1000, 800, 1.0);
  windows->set_monitors({left, right});
  windows->set_cursor_position({1500, 400});
  PetFloatingConfig config = normalize_config(default_config());
  config.display_mode = "fixed_monitor";
  config.monitor_id = overlay_window::monitor_id(left);
  EXPECT_EQ(select_pet_monitor(handle(), config)->name, "Left");
  config.monitor_id = "Gone:0:0:1:1:1.00";
  EXPECT_EQ(select_pet_monitor(handle(), config)->name, "Right");
}

TEST_F(PetWindowTest, ManualPlacementReprojectsTheAnchorAndGrowsFromTheRememberedCorner) {
  const auto only = display("Only", 0, 0, 1600, 1000, 1.0);
  windows->set_monitors({only});
  PetFloatingConfig config = normalize_config(default_config());
  config.display_mode = "manual_position";
  config.manual_position = PetFloatingManualPosition{10, 10};
  config.monitor_id = overlay_window::monitor_id(only);
  config.anchor_edge = Edge::right;
  config.anchor_offset = 0.5;
  config.position = "bottom_right";
  show_pet_window_with_size_transition(handle(), config, 2, 44, 44);
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{1556, 478}));
  show_pet_window_with_size_transition(handle(), config, 2, 404, 248);
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{1196, 274}));  // right and bottom edges kept
}

TEST_F(PetWindowTest, AManualPositionOnAMissingMonitorUsesTheNearestOrTheOnlyOne) {
  const auto left = display("Left", 0, 0, 1000, 800, 1.0);
  const auto right = display("Right", 1000, 0, 1000, 800, 1.0);
  PetFloatingConfig config = normalize_config(default_config());
  config.display_mode = "manual_position";
  config.manual_position = PetFloatingManualPosition{2500, 100};
  config.monitor_id = "Gone:0:0:1:1:1.00";
  windows->set_monitors({left, right});
  show_pet_window_with_size_transition(handle(), config, 2, 44, 44);
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{1956, 100}));  // clamped into Right
  windows->set_monitors({left});
  show_pet_window_with_size_transition(handle(), config, 2, 44, 44);
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{956, 100}));
}

TEST(SnapAnchor, EdgesOffsetsAndTies) {
  // Work area 0..1000 x 0..800, window 44 x 44, threshold 24.
  struct Case {
    const char* name;
    std::int32_t x, y;
    SnapResult expected;
  };
  const Case cases[] = {
      {"near the left", 10, 378, {0, 378, Edge::left, 0.5}},
      {"30 from the left is free", 30, 300, {30, 300, std::nullopt, std::nullopt}},
      {"left and top tie: left", 5, 5, {0, 5, Edge::left, 5.0 / 756}},
      {"past the bottom right", 5000, 5000, {956, 756, Edge::right, 1.0}},
      {"near the bottom", 478, 750, {478, 756, Edge::bottom, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snap_anchor_to_work_area(0, 0, 1000, 800, 44, 44, c.x, c.y, 24), c.expected);
  }
  // A work area no larger than the window: offset 0.
  EXPECT_EQ(snap_anchor_to_work_area(0, 0, 40, 40, 44, 44, 3, 3, 24), (SnapResult{0, 0, Edge::left, 0.0}));
}

TEST_F(PetWindowTest, SnappingStoresAManualPositionAndReshowsThePetCollapsed) {
  const auto main = display("Main", 0, 0, 1000, 800, 1.0);
  windows->set_monitors({main, display("Side", 1000, 0, 1000, 800, 1.0)});
  (void)windows->take_emitted();
  auto placed = snap_pet_floating_anchor(handle(), 30, 100);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, (PetFloatingAnchorPlacement{overlay_window::monitor_id(main), std::nullopt, std::nullopt, 30, 100}));
  auto stored = settings_store::load_config_value<PetFloatingConfig>(handle(), kConfigKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->display_mode, "manual_position");
  EXPECT_EQ(stored->position, "top_left");
  EXPECT_EQ(stored->manual_position, (PetFloatingManualPosition{30, 100}));
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{30, 100}));
  EXPECT_EQ(emitted(kConfigChangedEvent).size(), 2u);

  // Dropped below the right display: nearest display, clamped onto its bottom edge.
  placed = snap_pet_floating_anchor(handle(), 1900, 5000);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->edge, Edge::bottom);
  EXPECT_EQ(placed->x, 1900);
  EXPECT_EQ(placed->y, 756);
  EXPECT_EQ(get_config(handle()).position, "bottom_right");  // offset above one half
  EXPECT_EQ(get_config(handle()).anchor_edge, Edge::bottom);
}

TEST_F(PetWindowTest, ASnapThatCannotBeStoredChangesNothing) {
  windows->set_monitors({display("Main", 0, 0, 1000, 800, 1.0)});
  const auto before = get_config(handle());
  const auto position = pet().position;
  std::filesystem::create_directories(home.config_dir() / "settings.json");  // unwritable settings
  (void)windows->take_emitted();
  auto placed = snap_pet_floating_anchor(handle(), 500, 400);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().starts_with("Failed to")) << placed.error();
  EXPECT_EQ(get_config(handle()), before);
  EXPECT_EQ(pet().position, position);
  EXPECT_TRUE(windows->emitted().empty());

  windows->set_monitors({});
  EXPECT_EQ(snap_pet_floating_anchor(handle(), 1, 1).error(), "No monitor is available for companion anchor");
  windows->fail_monitor_queries("display server gone");
  EXPECT_EQ(snap_pet_floating_anchor(handle(), 1, 1).error(),
            "Failed to list monitors for companion anchor: display server gone");
}

TEST_F(PetWindowTest, MonitorsAreListedWithNamesAndThePrimaryMarked) {
  windows->set_monitors({display("Built-in", 0, 0, 1512, 982, 2.0), display(std::nullopt, 1512, 0, 1920, 1080, 1.0)});
  auto listed = invoke("list_pet_floating_monitors");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(base::json::write(*listed),
            R"([{"id":"Built-in:0:0:1512:982:2.00","name":"Built-in","isPrimary":true,)"
            R"("workArea":{"x":0,"y":0,"width":1512,"height":982},"scaleFactor":2.0},)"
            R"({"id":"monitor:1512:0:1920:1080:1.00","name":"Monitor 2","isPrimary":false,)"
            R"("workArea":{"x":1512,"y":0,"width":1920,"height":1080},"scaleFactor":1.0}])");
}

TEST_F(PetWindowTest, MovingWithoutAPetWindowDoesNothing) {
  ASSERT_TRUE(windows->destroy("companion"));
  auto moved = invoke("move_pet_floating_window", R"({"x":5,"y":6})");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->is_null());
  EXPECT_FALSE(windows->exists("companion"));
  ASSERT_TRUE(windows->create("pet", {}));
  ASSERT_TRUE(invoke("move_pet_floating_window", R"({"x":5,"y":6})"));
  EXPECT_EQ(windows->state("pet")->position, (platform::PhysicalPosition{5, 6}));
}

}  // namespace
}  // namespace app_lib::pet_floating

namespace app_lib::pet_floating {
namespace {

// A normal primary monitor and a high-density one (scale 2) on its right, with the
// pointer where a test puts it.
class MixedScaleDisplays final : public platform::Displays {
 public:
  base::Result<std::vector<platform::Monitor>> monitors() const override { return std::vector{normal, dense}; }
  base::Result<std::optional<platform::Monitor>> primary() const override { return std::optional{normal}; }
  base::Result<platform::PhysicalPosition> cursor() const override {
    std::lock_guard lock(mu);
    return pointer;
  }
  void point_at(platform::PhysicalPosition at) {
    std::lock_guard lock(mu);
    pointer = at;
  }
  platform::Monitor normal = testing::display("normal", 0, 0, 1280, 800, 1.0);
  platform::Monitor dense = testing::display("dense", 1280, 0, 2560, 1600, 2.0);

 private:
  mutable std::mutex mu;
  platform::PhysicalPosition pointer{2000, 500};
};

// The pet on the Linux window backend (pages, sized by the monitors' scales): it is as
// large in points on either monitor, whichever it was on before and whichever is primary.
TEST(PetWindowPages, ThePetIsSizedByTheScaleOfTheMonitorItGoesTo) {
  app_lib::testing::TempHome home;
  auto displays = std::make_shared<MixedScaleDisplays>();
  auto pages = std::make_shared<window_host::PageWindows>(displays);
  AppOptions options;
  register_pet_module(options, {.start_display_watcher = false});
  options.windows = std::make_shared<PlatformWindowHost>(pages);
  options.paths = home.paths();
  options.worker_threads = 2;
  auto app = App::start(std::move(options));
  const PetFloatingConfig config = normalize_config(default_config());
  struct Case {
    const char* name;
    platform::PhysicalPosition pointer;
    double points;
    platform::PhysicalPosition position;
    platform::PhysicalSize size;
  };
  const Case cases[] = {
      {"collapsed, the pointer on the dense monitor", {2000, 500}, kCollapsedSize, {3752, 1512}, {88, 88}},
      {"expanded on it", {2000, 500}, 200, {3440, 1200}, {400, 400}},
      {"collapsed, back on the primary", {100, 100}, kCollapsedSize, {1236, 756}, {44, 44}},
      {"and on the dense one again", {3000, 900}, kCollapsedSize, {3752, 1512}, {88, 88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    displays->point_at(c.pointer);
    show_pet_window_with_size_transition(app->handle(), config, 2, c.points, c.points);
    auto size = pages->size("companion");
    auto position = pages->position("companion");
    ASSERT_TRUE(size && position);
    EXPECT_EQ(*size, c.size);
    EXPECT_EQ(*position, c.position);
    EXPECT_EQ(pages->scale_factor("companion").value_or(0), c.pointer.x < 1280 ? 1.0 : 2.0);
  }
}

TEST_F(PetWindowTest, TheLocalDataResetPutsTheDefaultConfigurationBack) {
  windows->set_monitors({testing::display("Main", 0, 0, 1000, 800, 1.0)});
  ASSERT_TRUE(snap_pet_floating_anchor(handle(), 0, 100));
  ASSERT_EQ(get_config(handle()).display_mode, "manual_position");
  auto cleared = invoke("clear_local_data");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(get_config(handle()), normalize_config(default_config()));
}

}  // namespace
}  // namespace app_lib::pet_floating
