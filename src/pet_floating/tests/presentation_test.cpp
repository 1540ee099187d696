// Presentation modes and revisions, content-height fitting with its two revision checks,
// the screenshot flag, the voice drawer and the display watcher.
#include "app_lib/pet_floating/presentation.h"

#include <sys/types.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/screenshot_surface.h"
#include "base/runtime/runtime.h"
#include "base/runtime/testing/threads.h"
#include "pet_fixture.h"
#include "platform/fake/main_loop_thread.h"

namespace app_lib::pet_floating {
namespace {

using base::rt::testing::thread_file;
using base::rt::testing::threads;
using base::rt::testing::voluntary_switches;
using testing::display;
using testing::work_area;

// Sets the screenshot flag for the scope.
struct ScreenshotOnScreen {
  ScreenshotOnScreen() { screenshot_quick_ask::SURFACE_ACTIVE.store(true); }
  ~ScreenshotOnScreen() { screenshot_quick_ask::SURFACE_ACTIVE.store(false); }
};

class PresentationTest : public testing::PetTest {
 protected:
  base::Result<PetFloatingContentSizeResult> fit(std::string mode, double height, std::uint64_t revision) {
    return handle().runtime().block_on(
        sync_pet_floating_content_size(handle(), PetFloatingContentSizeRequest{std::move(mode), height, revision}));
  }
};

TEST(PresentationModes, NormalisationAndSizes) {
  struct Case {
    const char* given;
    const char* mode;
    double w, h;
  };
  const Case cases[] = {{"expanded", "agent", 404, 248}, {"agent", "agent", 404, 248},
                        {"voice", "voice", 404, 248},     {"launcher", "launcher", 404, 344},
                        {"peek", "peek", 248, 52},        {"Voice", "collapsed", 44, 44},
                        {"", "collapsed", 44, 44}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(normalized_pet_presentation_mode(c.given), c.mode);
    EXPECT_EQ(pet_window_size_for_mode(c.given), std::make_pair(c.w, c.h));
  }
}

TEST(PresentationModes, ContentHeightClamping) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<double> available;
    double requested, height, max;
  };
  const Case cases[] = {
      {"available 300, asked 500", 300, 500, 284, 284},
      {"available 100", 100, 300, 160, 160},
      {"nothing known, asked 100", std::nullopt, 100, 160, 420},
      {"not a number", std::nullopt, nan, 248, 420},
      {"not a number, small maximum", 200, nan, 184, 184},
      {"an available height that is not a number", nan, 500, 420, 420},
      {"scale 2 on a 900-pixel work area", 450, 1000, 420, 420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = clamp_companion_content_height(c.available, c.requested);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.max, c.max);
    EXPECT_EQ(got.min, 160);
  }
}

TEST_F(PresentationTest, RevisionsMoveOnlyWhenModeOrReasonChangesAndNeverReachZero) {
  const auto start = pet_presentation_snapshot(handle());
  auto agent = invoke("set_pet_floating_presentation_mode", R"({"mode":"expanded"})");
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)["mode"], "agent");
  EXPECT_EQ((*agent)["reason"], "status");
  const std::uint64_t rev = (*agent)["revision"].get<std::uint64_t>();
  EXPECT_EQ(rev, start.revision + 1);
  EXPECT_EQ((*invoke("set_pet_floating_presentation_mode", R"({"mode":"agent"})"))["revision"], rev);
  auto voice = invoke("set_pet_floating_presentation_mode", R"({"mode":"voice"})");
  EXPECT_EQ((*voice)["revision"], rev + 1);
  EXPECT_EQ((*voice)["reason"], "voice");
  EXPECT_EQ(*invoke("get_pet_floating_presentation"), *voice);
  EXPECT_EQ(pet().size, (platform::PhysicalSize{404, 248}));

  {
    auto& state = handle().state<PetPresentationRuntimeState>();
    std::lock_guard lock(state.mu);
    state.revision = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(set_pet_presentation(handle(), "status", "peek").revision, 1u);
}

TEST_F(PresentationTest, AScreenshotOnScreenDefersEveryChange) {
  (void)set_pet_presentation(handle(), "status", "agent");
  const auto before = pet_presentation_snapshot(handle());
  const auto frame = pet();
  {
    ScreenshotOnScreen shot;
    auto asked = set_pet_floating_presentation_mode(handle(), "launcher");
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, before);
    auto fitted = fit("agent", 300, before.revision);
    ASSERT_TRUE(fitted);
    EXPECT_FALSE(fitted->applied);
    windows->set_cursor_position({5000, 5000});
    refresh_pet_for_active_display_if_needed(handle());
  }
  EXPECT_EQ(pet_presentation_snapshot(handle()), before);
  EXPECT_EQ(pet().size, frame.size);
  EXPECT_EQ(pet().frame_sets, frame.frame_sets);
}

TEST_F(PresentationTest, ContentSizeAppliesOnlyForTheCurrentPanelAndRevision) {
  windows->set_monitors({work_area(0, 0, 1440, 900, 2.0)});
  const auto agent = set_pet_presentation(handle(), "status", "agent");
  auto peek = fit("peek", 300, agent.revision);
  ASSERT_TRUE(peek);
  EXPECT_EQ(base::json::encode(*peek), R"({"applied":false,"height":null})");
  auto old = fit("agent", 300, agent.revision - 1);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->applied);
  auto fitted = invoke("sync_pet_floating_content_size",
                       R"({"request":{"mode":"agent","height":1000,"revision":)" + std::to_string(agent.revision) + "}}");
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(base::json::write(*fitted), R"({"applied":true,"height":420.0})");  // 900 px at scale 2: 450 points
  EXPECT_EQ(pet().size, (platform::PhysicalSize{808, 840}));
  auto missing = invoke("sync_pet_floating_content_size", R"({"request":{"mode":"agent","height":1}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `revision`");
}

TEST_F(PresentationTest, AResizeKeepsTheEdgeThePetIsAnchoredTo) {
  windows->set_monitors({display("Main", 0, 0, 1600, 1000, 1.0)});
  struct Case {
    const char* name;
    std::string position;
    std::optional<PetFloatingAnchorEdge> edge;
    bool keeps_bottom;
  };
  const Case cases[] = {{"bottom corner", "bottom_left", std::nullopt, true},
                        {"top edge wins over the corner", "bottom_right", PetFloatingAnchorEdge::top, false},
                        {"left edge follows the corner", "bottom_left", PetFloatingAnchorEdge::left, true},
                        {"top corner", "top_right", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PetFloatingConfig config = normalize_config(default_config());
    config.position = c.position;
    config.anchor_edge = c.edge;
    config.display_mode = "manual_position";
    config.manual_position = PetFloatingManualPosition{100, 100};
    use(config);
    overlay_window::apply_window_position(handle(), "companion", {0, 0});  // forget the last frame
    ASSERT_TRUE(windows->set_native_frame("companion", {100, 400, 404, 248}, true, false));
    ASSERT_TRUE(windows->show("companion"));
    const auto rev = set_pet_presentation(handle(), "status", c.keeps_bottom ? "agent" : "voice").revision;
    auto fitted = fit(c.keeps_bottom ? "agent" : "voice", 300, rev);
    ASSERT_TRUE(fitted && fitted->applied);
    const auto frame = windows->native_frame("companion");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->height, 300);
    EXPECT_EQ(frame->y, c.keeps_bottom ? 400 : 348);  // keeping the top edge at 648
    (void)set_pet_presentation(handle(), "status", "collapsed");
  }
}

TEST_F(PresentationTest, ARevisionOvertakenBeforeTheMainThreadRunsIsNotAppliedAndNothingHangs) {
  app->exit();
  app.reset();
  platform::fake::MainLoopThread main;
  AppOptions options;
  options.main_thread = main.loop();
  start_pet(std::move(options));
  const auto agent = set_pet_presentation(handle(), "status", "agent");
  // Hold the main thread until the request has been checked once and is waiting.
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(main.loop()->run_on_main_thread([held] { held.wait(); }));
  auto fitting = handle().runtime().spawn(
      sync_pet_floating_content_size(handle(), PetFloatingContentSizeRequest{"agent", 300, agent.revision}));
  (void)set_pet_presentation(handle(), "voice", "voice");  // overtakes it before the main thread runs it
  release.set_value();
  auto result = fitting.blocking_join();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_FALSE((*result)->applied);
}

TEST_F(PresentationTest, TheVoiceDrawerOpensAndClosesOnlyFromVoice) {
  (void)set_pet_presentation(handle(), "status", "agent");
  (void)windows->take_emitted();
  EXPECT_FALSE(hide_pet_voice_drawer_if_enabled(handle()));
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "agent");
  EXPECT_TRUE(windows->emitted().empty());

  ASSERT_TRUE(show_pet_voice_drawer_if_enabled(handle()));
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "voice");
  ASSERT_TRUE(hide_pet_voice_drawer_if_enabled(handle()));
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "collapsed");
  auto requested = emitted(kPresentationRequestedEvent);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].target, "companion");
  EXPECT_EQ(requested[0].payload.find(R"("mode":"voice","reason":"voice")"), 1u);
}

TEST_F(PresentationTest, AScreenshotHidesTheEnabledPetAndTheRestoreCollapsesIt) {
  (void)set_pet_presentation(handle(), "status", "launcher");
  ASSERT_TRUE(hide_pet_for_screenshot(handle()));
  EXPECT_FALSE(pet().visible);
  restore_pet_after_screenshot(handle());
  EXPECT_TRUE(pet().visible);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "collapsed");
  EXPECT_EQ(emitted(kPresentationRequestedEvent).size(), 1u);
}

TEST_F(PresentationTest, TheWatcherMovesACollapsedPetOncePerDisplayChange) {
  const auto left = display("Left", 0, 0, 1000, 800, 1.0);
  const auto right = display("Right", 1000, 0, 1000, 800, 1.0);
  windows->set_monitors({left, right});
  windows->set_cursor_position({100, 100});
  refresh_pet_for_active_display_if_needed(handle());
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{956, 756}));
  const int sets = pet().frame_sets;
  refresh_pet_for_active_display_if_needed(handle());
  windows->set_cursor_position({200, 300});
  refresh_pet_for_active_display_if_needed(handle());
  EXPECT_EQ(pet().frame_sets, sets);  // same display: no move

  (void)set_pet_presentation(handle(), "status", "agent");
  windows->set_cursor_position({1500, 100});
  refresh_pet_for_active_display_if_needed(handle());
  EXPECT_EQ(pet().frame_sets, sets);  // an open panel stays

  (void)set_pet_presentation(handle(), "status", "collapsed");
  refresh_pet_for_active_display_if_needed(handle());
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{1956, 756}));
  const int moved = pet().frame_sets;
  refresh_pet_for_active_display_if_needed(handle());
  EXPECT_EQ(pet().frame_sets, moved);
}

// Polls `done` for up to a minute.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing a poll, not a time rule
  }
  return done();
}

// On the machine's clock the watcher's ticks wake the main thread alone: the runtime's
// clock thread and workers sleep through them (each tick woke both before).
TEST_F(PresentationTest, TheWatchersTicksWakeNoThreadOfTheRuntime) {
  app->exit();
  app.reset();
  const auto before = threads();
  platform::fake::MainLoopThread main;
  AppOptions options;
  options.main_thread = main.loop();
  register_pet_module(options);
  start(std::move(options));
  // Two displays: each tick asks where the pointer is, which counts the ticks.
  windows->set_monitors({display("Left", 0, 0, 1000, 800, 1.0), display("Right", 1000, 0, 1000, 800, 1.0)});
  // The runtime's threads name themselves as they start: its clock's thread and its two
  // workers at least.
  std::vector<pid_t> runtime_threads;
  ASSERT_TRUE(eventually([&] {
    runtime_threads.clear();
    for (pid_t tid : threads()) {
      if (!before.contains(tid) && thread_file(tid, "comm").starts_with("murmex-rt-")) runtime_threads.push_back(tid);
    }
    return runtime_threads.size() >= 3;
  }));
  auto switches = [&] {
    long n = 0;
    for (pid_t tid : runtime_threads) n += voluntary_switches(tid);
    return n;
  };
  // The start-up's own work on the runtime is over by the second tick.
  ASSERT_TRUE(eventually([&] { return windows->cursor_queries() >= 2; }));
  const long settled = switches();
  const auto ticks = windows->cursor_queries();
  ASSERT_TRUE(eventually([&] { return windows->cursor_queries() >= ticks + 4; }));
  EXPECT_LE(switches() - settled, 3) << "four ticks woke the runtime's threads";
}

}  // namespace
}  // namespace app_lib::pet_floating
