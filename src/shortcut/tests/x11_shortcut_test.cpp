// The shortcut module over the X11 backends under a real Xvfb: chords pressed through
// XTest reach the gesture runtime (hold, release, double tap) with the physical key state
// read from the server; a chord another client holds fails registration and marks the
// start-up entry; without a display the failure backends answer.
#include <gtest/gtest.h>

#include <condition_variable>

#include "../../tests/app_fixture.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/startup_service.h"
#include "base/runtime/clock.h"
#include "xvfb_fixture.h"

namespace app_lib::shortcut {
namespace {

using namespace std::chrono_literals;
namespace xt = platform::x11::testing;
using enum DecisionKind;

constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;

class RecordingHandler final : public ProcessDecisionHandler {
 public:
  void handle_process_decision(const ShortcutProcessDecision& d, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision>) override {
    std::lock_guard lock(mu);
    seen.emplace_back(d.kind, token);
    cv.notify_all();
  }
  std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>> wait(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>> seen;
};

// Waits (bounded, real time) until `done`.
template <class F>
bool wait_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(200us);  // pacing a wait on another process, bounded above
  }
  return true;
}

class X11Shortcuts : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto keys = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys) << keys.error();
    keyboard = std::move(*keys);
  }
  void boot(DesktopBackends& backends) {
    AppOptions options;
    register_global_shortcuts_entry(options, backends);
    register_shortcut_module(options, ShortcutPlatform{backends.shortcuts, backends.key_state, false});
    start(std::move(options));
  }
  [[nodiscard]] std::optional<startup_service::StartupServiceSnapshot> entry() const {
    return handle().state<startup_service::StartupServiceRegistry>().get("global_shortcuts");
  }
  void chord(bool down) {
    if (down) {
      keyboard->press(kControlL);
      keyboard->press(kAltL);
      keyboard->press('k');
    } else {
      keyboard->release('k');
      keyboard->release(kAltL);
      keyboard->release(kControlL);
    }
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Keyboard> keyboard;
};

TEST_F(X11Shortcuts, PressesThroughXTestFollowTheGestureTable) {
  auto backends = choose_desktop_backends(xvfb->display().c_str(), nullptr);
  ASSERT_TRUE(backends.x11) << backends.message;
  base::rt::ManualClock clock;
  auto handler = std::make_shared<RecordingHandler>();
  auto runtime = std::make_shared<ShortcutRuntime>(clock, backends.key_state, handler, [] { return base::Status{}; });
  ShortcutRegistry registry(backends.shortcuts, runtime);
  registry.reconcile({ShortcutAction{"dictate", "Ctrl+Alt+K", VoiceShortcutActivationMode::LongPress,
                                     {VoiceInputTarget{}}, std::nullopt}});
  ASSERT_TRUE(backends.shortcuts->is_registered("Ctrl+Alt+K"));

  // A hold: the watchdog's look after the hold threshold finds the keys down in the server.
  chord(true);
  ASSERT_TRUE(wait_until([&] { return runtime->tracked_press().has_value(); }));
  clock.advance(kHoldThreshold);
  runtime->tick();
  EXPECT_EQ(handler->wait(1), (std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>>{{Start, 1}}));
  // Releasing the key ends the dictation.
  chord(false);
  EXPECT_EQ(handler->wait(2),
            (std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>>{{Start, 1}, {Stop, 1}}));
  ASSERT_TRUE(runtime->finish_gate_if_token(1));

  // A double tap inside the window starts without a hold.
  chord(true);
  ASSERT_TRUE(wait_until([&] { return runtime->tracked_press().has_value(); }));
  chord(false);
  ASSERT_TRUE(wait_until([&] { return !runtime->tracked_press().has_value(); }));
  clock.advance(100ms);
  chord(true);
  chord(false);
  EXPECT_EQ(handler->wait(3), (std::vector<std::pair<DecisionKind, std::optional<ShortcutGateToken>>>{
                                  {Start, 1}, {Stop, 1}, {StartFromDoubleTap, 2}}));
}

TEST_F(X11Shortcuts, AChordAnotherClientHoldsFailsRegistrationAndMarksTheStartUpEntry) {
  auto other = platform::x11::open_desktop({.display = xvfb->display(), .parse_hotkey = [](std::string_view) {
    return base::Result<platform::x11::HotkeyChord>(platform::x11::HotkeyChord{{59, 58}, 38});  // Ctrl+Alt+J
  }});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->shortcuts->register_shortcut("Ctrl+Alt+J", [](const std::string&, platform::ShortcutState) {}));

  auto backends = choose_desktop_backends(xvfb->display().c_str(), nullptr);
  ASSERT_TRUE(backends.x11);
  boot(backends);
  EXPECT_TRUE(backends.shortcuts->is_registered("Cmd+Shift+Space")) << "the default voice shortcut is grabbed";
  ASSERT_TRUE(entry());
  EXPECT_EQ(entry()->status, startup_service::StartupServiceStatus::ready);
  EXPECT_EQ(entry()->message, "X11 display " + xvfb->display());

  ASSERT_TRUE(invoke("set_voice_shortcut", R"({"shortcut":"Ctrl+Alt+J","activationMode":"long_press"})"));
  EXPECT_FALSE(backends.shortcuts->is_registered("Ctrl+Alt+J"));
  EXPECT_EQ(entry()->status, startup_service::StartupServiceStatus::failed);
  EXPECT_EQ(entry()->message, "register shortcut Ctrl+Alt+J: another application has grabbed this key combination");
}

class X11ShortcutsWithoutDisplay : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}
};

TEST_F(X11ShortcutsWithoutDisplay, TheFailureBackendsAnswer) {
  auto none = choose_desktop_backends(nullptr, nullptr);
  EXPECT_FALSE(none.x11);
  EXPECT_FALSE(none.desktop);
  EXPECT_EQ(none.message, "global shortcuts: not available (no X display named (DISPLAY is not set))");
  EXPECT_EQ(none.shortcuts->register_shortcut("Cmd+K", {}).error(), none.message);
  EXPECT_EQ(none.key_state->is_key_down(55).error(),
            "physical key state: not available (no X display named (DISPLAY is not set))");
  auto wayland = choose_desktop_backends("", "wayland-0");
  EXPECT_NE(wayland.message.find("global shortcuts need an X11 session"), std::string::npos) << wayland.message;

  AppOptions options;
  register_global_shortcuts_entry(options, none);
  register_shortcut_module(options, ShortcutPlatform{none.shortcuts, none.key_state, false});
  start(std::move(options));
  EXPECT_FALSE(none.shortcuts->is_registered("Cmd+Shift+Space"));
  auto entry = handle().state<startup_service::StartupServiceRegistry>().get("global_shortcuts");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::failed);
  EXPECT_EQ(entry->message, none.message);
}

}  // namespace
}  // namespace app_lib::shortcut
