// Key posting and typing through the virtual keyboard: into a real foot under headless
// sway, and against the scripted compositor for what a terminal cannot show (keys
// released on the way out, a withdrawn global, a compositor without the protocol).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/key_events.h"
#include "platform/clipboard.h"
#include "platform/input_synthesis.h"
#include "platform/wayland/desktop.h"
#include "platform/x11/desktop.h"
#include "platform/x11/terminals.h"
#include "sway_fixture.h"

namespace platform::wayland {
namespace {

using testing::StubCompositor;
using testing::Sway;
using testing::TypedText;

constexpr std::uint16_t kControl = 59, kShift = 56, kV = 9, kX = 7, kReturn = 0x24;
constexpr std::uint16_t kNoSuchKey = 0x7fff;

class WaylandKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Sway::start();
    if (!started) {
      if (testing::skip_without_sway()) GTEST_SKIP() << started.error();
      FAIL() << started.error();
    }
    sway = std::move(*started);
    auto typed = TypedText::start(*sway);
    ASSERT_TRUE(typed) << typed.error();
    foot = std::move(*typed);
    auto opened = open_desktop({.display = sway->display()});
    ASSERT_TRUE(opened) << opened.error();
    desktop = std::move(*opened);
    ASSERT_TRUE(desktop.keys) << desktop.unavailable.begin()->second;
    auto session = desktop.synthesis->open();
    ASSERT_TRUE(session) << session.error();
    typing = std::move(*session);
    ASSERT_TRUE(foot->await_keyboard([&] { (void)typing->text("."); }));
  }

  std::unique_ptr<Sway> sway;
  std::unique_ptr<TypedText> foot;
  Desktop desktop;
  std::unique_ptr<InputSynthesisSession> typing;
};

TEST_F(WaylandKeyboardTest, TypesAnyTextIntoFootExactly) {
  // More distinct characters than one keymap holds: the keymap changes mid-text.
  std::string many;
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 300; ++cp) {
    many += static_cast<char>(0xe0 | (cp >> 12));
    many += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    many += static_cast<char>(0x80 | (cp & 0x3f));
  }
  const struct {
    const char* name;
    std::string text;
    std::string received;
  } cases[] = {
      {"accents, CJK and an emoji", "héllo 你好 🎤 done\n", "héllo 你好 🎤 done\n"},
      {"upper case and punctuation without Shift", "Mixed CASE, {braces} & \"quotes\"!?\n",
       "Mixed CASE, {braces} & \"quotes\"!?\n"},
      {"tab and CR LF as one Return", "a\tb\r\n", "a\tb\n"},
      {"many characters", many + "\n", many + "\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(typing->text(c.text));
    expected += c.received;
    EXPECT_EQ(foot->wait_for(expected), expected);
  }
}

TEST_F(WaylandKeyboardTest, RefusesTextNoKeyTypesBeforeAnyKeyGoesOut) {
  const auto bell = typing->text("ab\acd");
  ASSERT_FALSE(bell);
  EXPECT_EQ(bell.error(), "no key types U+0007");
  const auto invalid = typing->text("ab\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "the text is not valid UTF-8");
  ASSERT_TRUE(typing->text("ok\n"));
  EXPECT_EQ(foot->wait_for("ok\n"), "ok\n");
}

TEST_F(WaylandKeyboardTest, PastesWithTheTerminalsChordThenEnter) {
  const auto copier = sway->spawn({"wl-copy", "--foreground", "--", "from the clipboard"});
  ASSERT_TRUE(copier) << copier.error();
  for (int i = 0; i < 200; ++i) {
    const auto now = sway->run({"wl-paste", "--no-newline"});
    if (now && *now == "from the clipboard") break;
  }
  const auto chords = x11::chords_for_app_id(foot->app_id());
  ASSERT_TRUE(chords.terminal);
  EXPECT_EQ(desktop.keys->post_all_or_none(chords.paste), std::nullopt);
  const std::vector<KeyEvent> enter{{kReturn, true}, {kReturn, false}};
  EXPECT_EQ(desktop.keys->post_each(enter), std::nullopt);
  EXPECT_EQ(foot->wait_for("from the clipboard\n"), "from the clipboard\n");
}

TEST_F(WaylandKeyboardTest, AChordStoppedEarlyLeavesNoModifierHeld) {
  // Control and Shift go down, then a key the keyboard lacks stops the chord: both come
  // up again, so the next character is plain (Control+X would reach cat as 0x18).
  const std::vector<KeyEvent> broken{{kControl, true}, {kShift, true}, {kNoSuchKey, true}};
  EXPECT_EQ(desktop.keys->post_each(broken), 2u);
  ASSERT_TRUE(typing->key(kX, true, 0));
  ASSERT_TRUE(typing->key(kX, false, 0));
  EXPECT_EQ(foot->wait_for("x"), "x");
  // All or none: nothing goes out when one key is missing.
  const std::vector<KeyEvent> partial{{kControl, true}, {kV, true}, {kV, false}, {kNoSuchKey, true}};
  EXPECT_EQ(desktop.keys->post_all_or_none(partial), 3u);
  ASSERT_TRUE(typing->text("y\n"));
  EXPECT_EQ(foot->wait_for("xy\n"), "xy\n");
  EXPECT_FALSE(typing->click(MouseButton::Left, 1, 0));
}

// The key lines the scripted compositor printed: "<code> <state>" of each key request.
std::vector<std::string> key_requests(x11::testing::Peer& peer) {
  std::vector<std::string> out;
  for (const auto& line : peer.lines()) {
    constexpr std::string_view kKey = "request zwp_virtual_keyboard_v1.key ";
    if (!line.starts_with(kKey)) continue;
    const auto rest = line.substr(kKey.size());
    out.push_back(rest.substr(rest.find(' ') + 1));  // without the time
  }
  return out;
}

std::unique_ptr<StubCompositor> start_stub(const std::vector<std::string>& globals = {}) {
  auto stub = StubCompositor::start(globals);
  if (!stub) {
    ADD_FAILURE() << stub.error();
    return nullptr;
  }
  return std::move(*stub);
}

TEST(WaylandKeyboard, ReleasesAKeyHeldOnPurposeWhenTheKeyboardGoes) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  {
    auto desktop = open_desktop({.display = stub->display()});
    ASSERT_TRUE(desktop) << desktop.error();
    ASSERT_TRUE(desktop->keys);
    const std::vector<KeyEvent> shift_down{{kShift, true}};
    EXPECT_EQ(desktop->keys->post_each(shift_down), std::nullopt);
  }
  ASSERT_TRUE(stub->peer().expect("request zwp_virtual_keyboard_v1.destroy"));
  const auto keys = key_requests(stub->peer());
  ASSERT_EQ(keys.size(), 2u);
  const auto code = keys[0].substr(0, keys[0].find(' '));
  EXPECT_EQ(keys[0], code + " 1");
  EXPECT_EQ(keys[1], code + " 0");
}

TEST(WaylandKeyboard, AWithdrawnVirtualKeyboardTurnsToItsFailure) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  auto desktop = open_desktop({.display = stub->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(desktop->keys);
  const std::vector<KeyEvent> shift_down{{kShift, true}};
  EXPECT_EQ(desktop->keys->post_each(shift_down), std::nullopt);
  auto session = desktop->synthesis->open();
  ASSERT_TRUE(session);

  stub->peer().send("withdraw zwp_virtual_keyboard_manager_v1");
  ASSERT_TRUE(stub->peer().expect("withdrawn"));
  // The next call after the compositor's notice fails; the held key was released first.
  ASSERT_TRUE(stub->peer().expect("request zwp_virtual_keyboard_v1.destroy"));
  const std::string failure = "key posting and typing: the compositor withdrew zwp_virtual_keyboard_manager_v1";
  EXPECT_EQ(desktop->keys->post_each(shift_down), 0u);
  const auto typed = (*session)->text("a");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), failure);
  const auto reopened = desktop->synthesis->open();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), failure);
  const auto keys = key_requests(stub->peer());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1], keys[0].substr(0, keys[0].find(' ')) + " 0");
}

TEST(WaylandKeyboard, ACompositorGoneTurnsKeysAndTypingToTheConnectionsFailure) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  auto desktop = open_desktop({.display = stub->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  auto session = desktop->synthesis->open();
  ASSERT_TRUE(session);
  const std::string display = stub->display();
  stub.reset();
  const std::vector<KeyEvent> shift{{kShift, true}, {kShift, false}};
  EXPECT_EQ(desktop->keys->post_each(shift), 0u);
  const auto typed = (*session)->text("a");
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("key posting and typing: wayland display " + display + ": connection lost"))
      << typed.error();
  EXPECT_FALSE(desktop->synthesis->open());
}

TEST(WaylandKeyboard, AHungCompositorFailsTheCallWithinItsBoundAndTheKeyboardRecovers) {
  auto stub = start_stub();
  ASSERT_TRUE(stub);
  auto desktop = open_desktop({.display = stub->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  auto session = desktop->synthesis->open();
  ASSERT_TRUE(session);
  stub->peer().send("freeze 3000");
  ASSERT_TRUE(stub->peer().expect("frozen"));
  const auto typed = (*session)->text("a");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "key posting and typing: the compositor did not confirm the keys within 2 s");
  ASSERT_TRUE(stub->peer().expect("thawed"));
  EXPECT_TRUE((*session)->text("b"));
}

TEST(WaylandDesktop, NamesTheProtocolItsCompositorLacksAndRoutesTheRestToX11) {
  auto stub = start_stub({"wl_seat"});
  ASSERT_TRUE(stub);
  auto desktop = open_desktop({.display = stub->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE(desktop->keys);
  EXPECT_FALSE(desktop->synthesis);
  const std::string reason =
      "key posting and typing: the compositor offers no zwp_virtual_keyboard_manager_v1 (virtual-keyboard-unstable-v1)";
  ASSERT_TRUE(desktop->unavailable.count(kKeysFamily));
  EXPECT_EQ(desktop->unavailable.at(std::string(kKeysFamily)), reason);

  install_system_wayland_desktop(*desktop);
  const auto synthesis = system_input_synthesis()->open();
  ASSERT_FALSE(synthesis);
  EXPECT_EQ(synthesis.error(), reason);
  EXPECT_EQ(system_key_event_poster()->post_each(std::vector<KeyEvent>{{kShift, true}}), 0u);

  // With XWayland too, the families Wayland serves come from Wayland and the others from
  // X11 (which reaches only X11 clients).
  auto sway = Sway::start({.config = {}, .xwayland = true});
  if (!sway) {
    if (testing::skip_without_sway()) GTEST_SKIP() << sway.error();
    FAIL() << sway.error();
  }
  const auto x_display = (*sway)->x_display();
  ASSERT_TRUE(x_display) << x_display.error();
  auto x11 = x11::open_desktop({.display = *x_display});
  ASSERT_TRUE(x11) << x11.error();
  install_system_x11_desktop(*x11);
  EXPECT_EQ(system_key_event_poster(), x11->keys);
  EXPECT_EQ(system_clipboard(), x11->clipboard);
  // The frontmost window is the Wayland one or none: the X server sees only X11 windows.
  EXPECT_NE(system_desktop_focus(), x11->focus);
  const auto frontmost = system_desktop_focus()->current_app();
  ASSERT_FALSE(frontmost);
  EXPECT_TRUE(frontmost.error().unsupported) << frontmost.error().message;
  auto full_stub = start_stub();
  ASSERT_TRUE(full_stub);
  auto full = open_desktop({.display = full_stub->display()});
  ASSERT_TRUE(full) << full.error();
  install_system_wayland_desktop(*full);
  EXPECT_EQ(system_key_event_poster(), full->keys);
  EXPECT_EQ(system_input_synthesis(), full->synthesis);
  EXPECT_EQ(system_clipboard(), x11->clipboard);
}

TEST(WaylandAppIds, TerminalsPasteWithTheirOwnChordAndOtherWindowsWithControlV) {
  const std::vector<KeyEvent> control_shift_v{{kControl, true, 0x60000}, {kShift, true, 0x60000},
                                              {kV, true, 0x60000},       {kV, false, 0x60000},
                                              {kShift, false, 0},        {kControl, false, 0}};
  for (std::string_view app_id : {"foot", "footclient", "kitty", "Alacritty", "org.gnome.Terminal",
                                  "org.gnome.Ptyxis", "org.gnome.Console", "org.kde.konsole",
                                  "com.mitchellh.ghostty", "org.wezfurlong.wezterm"}) {
    const auto chords = x11::chords_for_app_id(app_id);
    EXPECT_TRUE(chords.terminal) << app_id;
    EXPECT_EQ(chords.paste, control_shift_v) << app_id;
  }
  const auto browser = x11::chords_for_app_id("org.mozilla.firefox");
  EXPECT_FALSE(browser.terminal);
  EXPECT_EQ(browser.paste.size(), 4u);
}

}  // namespace
}  // namespace platform::wayland
