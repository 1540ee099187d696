// The voice floater on the companion's drawer: shown and hidden for its own revision only,
// the gate released first, the "floater-ready" handshake, and no hang or lock inversion
// with a real main loop.
#include "app_lib/floater/floater.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../../pet_floating/tests/pet_fixture.h"
#include "app_lib/headless_windows.h"
#include "app_lib/overlay_window/lock_check.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/pet_floating/window.h"
#include "app_lib/pet_setup/module.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/startup_service.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::floater {
namespace {

using pet_floating::pet_presentation_snapshot;

class LinkageRecorder final : public InputDeviceProfileLinkage {
 public:
  void restore_input_device_profile_linkage(const AppHandle&) override { ++calls; }
  std::atomic<int> calls{0};
};

class FloaterTest : public pet_floating::testing::PetTest {
 protected:
  std::vector<std::string> dismissed() const {
    std::vector<std::string> out;
    for (const auto& e : emitted("voice-floater-dismissed")) out.push_back(e.payload);
    return out;
  }
};

TEST_F(FloaterTest, ASurfaceShownAndHiddenForItsRevisionOpensAndClosesTheDrawer) {
  const auto surface = voice_surface::begin_voice_surface();
  CompanionVoiceSurface companion;
  companion.show_floater_for_voice_surface(handle(), surface);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "voice");
  EXPECT_EQ(pet().size, (platform::PhysicalSize{404, 248}));
  // Delivery reaches the same implementation through its own interface.
  delivery::CompanionWindowServices& services = companion;
  services.hide_floater_for_voice_surface(handle(), surface);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "collapsed");
  EXPECT_EQ(pet().size, (platform::PhysicalSize{44, 44}));
  EXPECT_EQ(dismissed(), (std::vector<std::string>{R"({"surfaceGeneration":")" + surface.as_wire() + R"("})"}));
}

TEST_F(FloaterTest, StaleRevisionsShowAndHideNothing) {
  const auto old_surface = voice_surface::begin_voice_surface();
  const auto current = voice_surface::begin_voice_surface();
  show_floater_for_voice_surface(handle(), old_surface);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "collapsed");
  show_floater_for_voice_surface(handle(), current);
  hide_floater_for_voice_surface(handle(), old_surface);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "voice");
  EXPECT_TRUE(dismissed().empty());
}

TEST_F(FloaterTest, AFailedGateReleaseKeepsTheDrawerOpen) {
  base::rt::ManualClock clock;
  auto runtime = std::make_shared<shortcut::ShortcutRuntime>(
      clock, std::make_shared<platform::fake::FakeKeyState>(), nullptr,
      []() -> base::Status { return std::unexpected(std::string("Escape still registered")); });
  shortcut::install_shortcut_runtime(runtime);
  auto start = runtime->handle_gesture(
      {shortcut::GestureKind::Tap, "toggle", shortcut::VoiceShortcutActivationMode::ShortPress});
  ASSERT_TRUE(start.token);
  const auto surface = shortcut::begin_and_bind_shortcut_voice_surface("toggle", *start.token);
  ASSERT_TRUE(surface);
  show_floater_for_voice_surface(handle(), *surface);
  base::log::testing::CaptureSink logs;
  hide_floater_for_voice_surface(handle(), *surface);
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "voice");
  EXPECT_TRUE(dismissed().empty());
  EXPECT_TRUE(logs.contains("[Drevan] Refusing to hide Voice surface before temporary shortcuts are released "
                            "surface_generation=" + surface->as_wire() + ": Escape still registered"));
  shortcut::clear_shortcut_gate();
  shortcut::install_shortcut_runtime(nullptr);
}

class NoCompanionTest : public app_lib::testing::AppTest {};

TEST_F(NoCompanionTest, WithoutThePetConfigurationNothingIsShownAndTheStandaloneFloaterIsRetired) {
  ASSERT_TRUE(windows->create("floater", {}));
  base::log::testing::CaptureSink logs;
  show_floater_inner(handle(), std::nullopt);
  EXPECT_FALSE(windows->state("floater")->visible);
  EXPECT_FALSE(windows->exists("companion"));
  EXPECT_TRUE(logs.contains("[Drevan] Companion Voice surface unavailable; standalone floater is retired"));
}

class FloaterReadyTest : public pet_floating::testing::PetTest {
 protected:
  void SetUp() override {
    AppOptions options;
    shortcut::register_shortcut_module(options, {std::make_shared<platform::fake::FakeGlobalShortcuts>(),
                                                 std::make_shared<platform::fake::FakeKeyState>(), false});
    options.modules.emplace_back([this](const AppHandle& started) { started.manage<InputDeviceProfileLinkage>(linkage); });
    start_pet(std::move(options));
  }
  void TearDown() override { shortcut::install_shortcut_runtime(nullptr); }
  std::shared_ptr<LinkageRecorder> linkage = std::make_shared<LinkageRecorder>();
};

TEST_F(FloaterReadyTest, EveryFloaterReadyMarksTheServiceReadyAndRegistersAgain) {
  auto service = [&] { return handle().state<startup_service::StartupServiceRegistry>().get(kServiceId); };
  ASSERT_TRUE(service());
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::pending);
  EXPECT_EQ(service()->message, "Waiting for companion listeners");
  prepare_companion_voice_surface(handle());  // a second call installs no second listener
  (void)windows->take_emitted();
  EXPECT_EQ(deliver_page_event(handle(), kFloaterReadyEvent), 1u);
  EXPECT_EQ(deliver_page_event(handle(), kFloaterReadyEvent), 1u);
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::ready);
  EXPECT_EQ(service()->message, "Companion listeners ready");
  int marked = 0;
  for (const auto& e : emitted("startup-service-changed")) marked += e.payload.find(R"("id":"floater")") != std::string::npos;
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(linkage->calls.load(), 2);
}

// No page need ever report in: the linkage is restored at start all the same, once; a
// page that reported in first made that restore already.
TEST_F(FloaterReadyTest, TheLinkageIsRestoredAtStartWhenNoPageReportedIn) {
  base::log::testing::CaptureSink logs;
  ASSERT_TRUE(restore_linkage_unless_floater_ready(handle(), std::chrono::milliseconds(0)).blocking_join());
  EXPECT_EQ(linkage->calls.load(), 1);
  EXPECT_TRUE(logs.contains("[Drevan] No companion page reported in 0 ms after start; restoring the input device linkage"));
  EXPECT_EQ(deliver_page_event(handle(), kFloaterReadyEvent), 1u);
  EXPECT_EQ(linkage->calls.load(), 2) << "a page reporting in later restores it as before";
  ASSERT_TRUE(restore_linkage_unless_floater_ready(handle(), std::chrono::milliseconds(0)).blocking_join());
  EXPECT_EQ(linkage->calls.load(), 2) << "after a page reported in, the start restore is not made";
}

// Without a window backend no page can ever send "floater-ready": the surface is
// deferred at start instead of pending for ever.
TEST(FloaterHeadless, CompanionSurfaceIsDeferredWithoutAWindowBackend) {
  testing::TempHome home;
  AppOptions options;
  options.windows = std::make_shared<HeadlessWindowHost>();
  options.paths = home.paths();
  options.worker_threads = 2;
  pet_floating::register_pet_module(options, {.start_display_watcher = false});
  auto app = App::start(std::move(options));
  auto service = [&] { return app->handle().state<startup_service::StartupServiceRegistry>().get(kServiceId); };
  ASSERT_TRUE(service());
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::deferred);
  EXPECT_EQ(service()->message, "No window backend on this machine: no companion page can report in");
}

class FloaterMainThreadTest : public pet_floating::testing::PetTest {
 protected:
  void SetUp() override {
    AppOptions options;
    options.main_thread = main_.loop();
    start_pet(std::move(options));
  }
  // Waits (bounded) until the main thread has run everything queued before.
  bool drain() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!main_.loop()->run_on_main_thread([done] { done->set_value(); })) return false;
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  platform::fake::MainLoopThread main_;
};

TEST_F(FloaterMainThreadTest, ConcurrentShowsAndHidesOfChangingSurfacesNeverHang) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([this] {
      for (int i = 0; i < 25; ++i) {
        const auto surface = voice_surface::begin_voice_surface();
        show_floater_for_voice_surface(handle(), surface);
        hide_floater_for_voice_surface(handle(), surface);
      }
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(drain());
  const auto mode = pet_presentation_snapshot(handle()).mode;
  EXPECT_TRUE(mode == "voice" || mode == "collapsed") << mode;
  // The last surface's show and hide both ran, in order: it ends collapsed when its hide
  // found it current.
  const auto last = voice_surface::begin_voice_surface();
  show_floater_for_voice_surface(handle(), last);
  hide_floater_for_voice_surface(handle(), last);
  ASSERT_TRUE(drain());
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "collapsed");
}

TEST_F(FloaterMainThreadTest, WaitingForTheMainThreadUnderAPetLockIsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  overlay_window::lock_check::set_enabled(true);
  for (const char* lock : {"the voice-surface lock", "the pet presentation mutex", "the pet configuration mutex"}) {
    SCOPED_TRACE(lock);
    EXPECT_DEATH(
        {
          const overlay_window::lock_check::Held held(lock);
          pet_floating::hide_pet_window(handle());
        },
        std::string("holds ") + lock);
  }
  // On the main thread nothing waits: the drawer's show runs there under the surface lock.
  const auto surface = voice_surface::begin_voice_surface();
  show_floater_for_voice_surface(handle(), surface);
  ASSERT_TRUE(drain());
  EXPECT_EQ(pet_presentation_snapshot(handle()).mode, "voice");
}

}  // namespace
}  // namespace app_lib::floater
