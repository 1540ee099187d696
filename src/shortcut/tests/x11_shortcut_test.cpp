// The shortcut module over the X11 backends under a real Xvfb: chords pressed through
// XTest reach the gesture runtime (the table of gesture_table.h) with the physical key state
// read from the server; the default voice shortcut is grabbed beside openbox's bindings and
// the input-source switch another client holds, a chord another client holds fails
// registration and marks the start-up entry; without a display the failure backends answer.
#include <gtest/gtest.h>

#include "../../tests/app_fixture.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/startup_service.h"
#include "gesture_table.h"
#include "xvfb_fixture.h"

namespace app_lib::shortcut {
namespace {

using namespace std::chrono_literals;
namespace xt = platform::x11::testing;

constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;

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

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Keyboard> keyboard;
};

// Control+Alt+K through XTest, the key state from the server's key map.
class XTestChord final : public gesture_table::ChordDesktop {
 public:
  XTestChord(DesktopBackends backends, xt::Keyboard& keyboard) : backends_(std::move(backends)), keyboard_(keyboard) {}
  std::shared_ptr<platform::GlobalShortcuts> shortcuts() const override { return backends_.shortcuts; }
  std::shared_ptr<platform::PhysicalKeyState> key_state() const override { return backends_.key_state; }
  void chord(bool down) override {
    if (down) {
      keyboard_.press(kControlL);
      keyboard_.press(kAltL);
      keyboard_.press('k');
    } else {
      keyboard_.release('k');
      keyboard_.release(kAltL);
      keyboard_.release(kControlL);
    }
  }

 private:
  DesktopBackends backends_;
  xt::Keyboard& keyboard_;
};

TEST_F(X11Shortcuts, PressesThroughXTestFollowTheGestureTable) {
  auto backends = choose_desktop_backends(xvfb->display().c_str(), nullptr);
  ASSERT_TRUE(backends.x11) << backends.message;
  XTestChord desktop(std::move(backends), *keyboard);
  gesture_table::run_gesture_table(desktop);
}

TEST_F(X11Shortcuts, AChordAnotherClientHoldsFailsRegistrationAndMarksTheStartUpEntry) {
  // openbox with Debian's own key bindings holds its grabs beside the ones below.
  auto openbox = xt::start_openbox(xvfb->display());
  ASSERT_TRUE(openbox) << openbox.error();
  auto other = platform::x11::open_desktop({.display = xvfb->display(), .parse_hotkey = [](std::string_view text) {
    if (text == "Super+Shift+Space") {  // the input-source switch of GNOME and IBus
      return base::Result<platform::x11::HotkeyChord>(platform::x11::HotkeyChord{{55, 56}, 49});
    }
    return base::Result<platform::x11::HotkeyChord>(platform::x11::HotkeyChord{{59, 58}, 38});  // Ctrl+Alt+J
  }});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->shortcuts->register_shortcut("Ctrl+Alt+J", [](const std::string&, platform::ShortcutState) {}));
  ASSERT_TRUE(other->shortcuts->register_shortcut("Super+Shift+Space", [](const std::string&, platform::ShortcutState) {}));

  auto backends = choose_desktop_backends(xvfb->display().c_str(), nullptr);
  ASSERT_TRUE(backends.x11);
  boot(backends);
  EXPECT_TRUE(backends.shortcuts->is_registered("Ctrl+Shift+Space")) << "the default voice shortcut is grabbed";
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
  EXPECT_FALSE(none.shortcuts->is_registered("Ctrl+Shift+Space"));
  auto entry = handle().state<startup_service::StartupServiceRegistry>().get("global_shortcuts");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::failed);
  EXPECT_EQ(entry->message, none.message);
}

}  // namespace
}  // namespace app_lib::shortcut
