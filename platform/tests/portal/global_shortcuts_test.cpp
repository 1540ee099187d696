// Global shortcuts through the real xdg-desktop-portal frontend with a scripted desktop
// behind it: the bind with its preferred trigger, presses and releases as the desktop
// reports them (the key state with them), the trigger the user changes, a session per
// registration, the session closing (the desktop, the portal restarting) and binding
// again, a refused bind, and portals that offer no shortcuts.
#include "platform/portal/global_shortcuts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "scripted_portal.h"

namespace platform::portal {
namespace {

using namespace std::chrono_literals;
using portal_testing::ScriptedPortal;

// The hotkey texts of these tests, as macOS virtual key codes.
base::Result<x11::HotkeyChord> parse(std::string_view text) {
  static const std::map<std::string, std::uint16_t, std::less<>> kKeys{
      {"Cmd", 55},  {"RightCmd", 54}, {"Ctrl", 59},  {"Alt", 58},    {"Shift", 56},
      {"Space", 49}, {"K", 40},       {"A", 0},      {"F19", 80},    {"Return", 36}, {"Fn", 63},
      {"F13", 105},  {"F14", 107},    {"F15", 113},  {"F16", 106},   {"F17", 64},    {"F18", 79},
      {"F20", 90},   {"F5", 96}};
  x11::HotkeyChord chord;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('+', at);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(at, end - at);
    auto it = kKeys.find(part);
    if (it == kKeys.end()) return base::fail("unknown key " + std::string(part));
    const bool modifier = part == "Cmd" || part == "RightCmd" || part == "Ctrl" || part == "Alt" || part == "Shift" ||
                          part == "Fn";
    if (modifier && end != text.size()) {
      chord.modifiers.push_back(it->second);
    } else if (modifier && chord.modifiers.empty()) {
      chord.modifiers.push_back(it->second);  // a modifier alone
    } else {
      chord.key = it->second;
    }
    at = end + 1;
  }
  return chord;
}

// What the handlers and the observer saw ("F19 down", "closed F19"), shared with them so
// a late delivery finds it alive.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return events.size() >= count; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

ShortcutHandler recorder(const std::shared_ptr<Record>& record) {
  return [record](const std::string& text, ShortcutState state) {
    record->add(text + (state == ShortcutState::pressed ? " down" : " up"));
  };
}

class PortalShortcutsTest : public ::testing::Test {
 protected:
  void start(ScriptedPortal::Options options = {}) {
    if (!portal_.start(options)) {
      if (!portal_.skip_reason().empty()) GTEST_SKIP() << portal_.skip_reason();
      FAIL() << portal_.error();
    }
  }
  std::shared_ptr<PortalGlobalShortcuts> open() {
    auto opened = open_global_shortcuts({.parse_hotkey = parse,
                                         .observer = [r = notices_](const ShortcutNotice& n) {
                                           static constexpr const char* kKinds[] = {"bound", "changed", "closed"};
                                           r->add(std::string(kKinds[static_cast<int>(n.kind)]) + " " + n.shortcut +
                                                  " " + n.detail);
                                         }});
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }
  std::vector<std::string> portal_calls(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : portal_.calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  ScriptedPortal portal_;
  std::shared_ptr<Record> notices_ = std::make_shared<Record>();
  std::shared_ptr<Record> keys_ = std::make_shared<Record>();
};

TEST(PortalShortcutTrigger, WritesThePortalsTriggerForm) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Ctrl+Shift+Space", "CTRL+SHIFT+space"},
      {"Cmd+K", "LOGO+k"},
      {"Shift+Cmd+Ctrl+A", "CTRL+SHIFT+LOGO+a"},  // the portal's modifier order
      {"Alt+F18", "ALT+XF86Launch9"},
      {"F5", "F5"},
      {"Cmd+Return", "LOGO+Return"},
      {"RightCmd", "Super_R"},  // modifiers only: the last one is the key
      {"Ctrl+RightCmd", "CTRL+Super_R"},
  };
  for (const auto& [text, trigger] : cases) {
    auto chord = parse(text);
    ASSERT_TRUE(chord) << text;
    auto written = shortcut_trigger(*chord);
    ASSERT_TRUE(written) << text << ": " << written.error();
    EXPECT_EQ(*written, trigger) << text;
  }
  EXPECT_EQ(shortcut_trigger(*parse("Fn+K")).error(), "modifier key code 63 has no desktop portal name");

  // F13 to F20 by the names xkeyboard-config's stock keymap gives their keys (the suite
  // runs without XKB_DEFAULT_* names: evdev rules, pc105, us); a key the keymap leaves
  // empty (F19) cannot be bound: no desktop would ever see it pressed.
  const std::vector<std::pair<std::string, std::string>> dedicated{
      {"F13", "XF86Tools"},   {"F14", "XF86Launch5"}, {"F15", "XF86Launch6"},
      {"F16", "XF86Launch7"}, {"F17", "XF86Launch8"}, {"F18", "XF86Launch9"}, {"F20", "XF86AudioMicMute"},
  };
  for (const auto& [text, trigger] : dedicated) {
    auto written = shortcut_trigger(*parse(text));
    ASSERT_TRUE(written) << text << ": " << written.error();
    EXPECT_EQ(*written, trigger) << text;
  }
  for (const char* text : {"F19", "Ctrl+F19"}) {
    auto refused = shortcut_trigger(*parse(text));
    ASSERT_FALSE(refused) << text << " bound as " << *refused;
    EXPECT_EQ(refused.error(),
              "F19 cannot be bound on this desktop: its keyboard map gives the key no name, so the desktop never sees "
              "it pressed; give the key a name in the desktop's keyboard settings, or put the action on another key");
  }
  EXPECT_EQ(shortcut_trigger({.modifiers = {}, .key = 200}).error(), "key code 200 has no keysym");
}

TEST_F(PortalShortcutsTest, PressAndReleaseComeFromTheDesktop) {
  start();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Shift+Space", recorder(keys_)));
  EXPECT_EQ(portal_calls("GlobalShortcuts."),
            (std::vector<std::string>{"GlobalShortcuts.CreateSession",
                                      "GlobalShortcuts.BindShortcuts Ctrl+Shift+Space=CTRL+SHIFT+space"}));
  EXPECT_EQ(shortcuts->trigger("Ctrl+Shift+Space"), "CTRL+SHIFT+space");
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{"bound Ctrl+Shift+Space CTRL+SHIFT+space"});
  EXPECT_EQ(shortcuts->is_registered("Ctrl+Shift+Space"), true);
  EXPECT_EQ(shortcuts->is_key_down(59), false);

  // A second Activated while held (key repeat) is no second press.
  portal_.activate("Ctrl+Shift+Space");
  portal_.activate("Ctrl+Shift+Space");
  ASSERT_TRUE(keys_->wait_for(1));
  // Either Control counts, as either Control of the chord does on X11.
  for (std::uint16_t code : {59, 62, 56, 60, 49}) EXPECT_EQ(shortcuts->is_key_down(code), true) << code;
  EXPECT_EQ(shortcuts->is_key_down(40).error(),
            "physical key state: key code 40 is in no shortcut bound through the desktop portal");
  portal_.deactivate("Ctrl+Shift+Space");
  portal_.deactivate("Ctrl+Shift+Space");
  ASSERT_TRUE(keys_->wait_for(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_->take(), (std::vector<std::string>{"Ctrl+Shift+Space down", "Ctrl+Shift+Space up"}));
  EXPECT_EQ(shortcuts->is_key_down(49), false);

  // The user picks another trigger in the desktop's settings.
  portal_.choose_trigger("Ctrl+Shift+Space", "LOGO+v");
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{"changed Ctrl+Shift+Space LOGO+v"});
  EXPECT_EQ(shortcuts->trigger("Ctrl+Shift+Space"), "LOGO+v");
}

// A dedicated key is bound by the name the keymap gives it, and that is the trigger the
// registration shows.
TEST_F(PortalShortcutsTest, ADedicatedKeyIsBoundByItsKeymapName) {
  start();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut("F13", recorder(keys_)));
  EXPECT_EQ(portal_calls("GlobalShortcuts.BindShortcuts"),
            std::vector<std::string>{"GlobalShortcuts.BindShortcuts F13=XF86Tools"});
  EXPECT_EQ(shortcuts->trigger("F13"), "XF86Tools");
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{"bound F13 XF86Tools"});
  portal_.activate("F13");
  ASSERT_TRUE(keys_->wait_for(1));
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"F13 down"});
  EXPECT_EQ(shortcuts->is_key_down(105), true);

  // F19's key has no name in the stock keymap: nothing could deliver it, so it is not
  // reported bound and the desktop is not asked. F20's key is the desktop's microphone
  // mute: bound, with that said.
  const auto sessions = portal_calls("GlobalShortcuts.CreateSession").size();
  auto refused = shortcuts->register_shortcut("F19", recorder(keys_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "register shortcut F19: F19 cannot be bound on this desktop: its keyboard map gives the key no name, so "
            "the desktop never sees it pressed; give the key a name in the desktop's keyboard settings, or put the "
            "action on another key");
  EXPECT_FALSE(shortcuts->is_registered("F19"));
  EXPECT_EQ(portal_calls("GlobalShortcuts.CreateSession").size(), sessions);
  ASSERT_TRUE(shortcuts->register_shortcut("F20", recorder(keys_)));
  EXPECT_EQ(shortcuts->trigger("F20"), "XF86AudioMicMute");
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{
                                  "bound F20 XF86AudioMicMute (the desktop may also mute the microphone on this key)"});
}

TEST_F(PortalShortcutsTest, EachRegistrationIsASessionOfItsOwn) {
  start();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut("F5", recorder(keys_)));
  ASSERT_TRUE(shortcuts->register_shortcut("Cmd+K", recorder(keys_)));
  EXPECT_EQ(shortcuts->register_shortcut("F5", recorder(keys_)).error(), "register shortcut F5: already registered");
  EXPECT_EQ(shortcuts->registered(), (std::vector<std::string>{"F5", "Cmd+K"}));
  EXPECT_EQ(portal_calls("GlobalShortcuts.BindShortcuts"),
            (std::vector<std::string>{"GlobalShortcuts.BindShortcuts F5=F5",
                                      "GlobalShortcuts.BindShortcuts Cmd+K=LOGO+k"}));

  // Unbinding one leaves the other bound; its session is closed at the desktop.
  ASSERT_TRUE(shortcuts->unregister_shortcut("F5"));
  EXPECT_EQ(shortcuts->unregister_shortcut("F5").error(), "unregister shortcut F5: not registered");
  EXPECT_EQ(portal_calls("GlobalShortcuts.Session.Close").size(), 1u);
  portal_.activate("F5");
  portal_.activate("Cmd+K");
  ASSERT_TRUE(keys_->wait_for(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"Cmd+K down"});
  EXPECT_EQ(shortcuts->is_key_down(55), true);

  // Bound again (a settings change), it is a new session that fires again.
  ASSERT_TRUE(shortcuts->register_shortcut("F5", recorder(keys_)));
  portal_.activate("F5");
  ASSERT_TRUE(keys_->wait_for(1));
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"F5 down"});
}

TEST_F(PortalShortcutsTest, AClosedSessionReleasesTheHeldShortcutUntilBoundAgain) {
  start();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut("F5", recorder(keys_)));
  ASSERT_TRUE(notices_->wait_for(1));
  (void)notices_->take();

  // The desktop revokes the shortcut while it is held: the Deactivated never comes.
  portal_.activate("F5");
  ASSERT_TRUE(keys_->wait_for(1));
  portal_.close_sessions();
  ASSERT_TRUE(keys_->wait_for(2));
  EXPECT_EQ(keys_->take(), (std::vector<std::string>{"F5 down", "F5 up"}));
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{"closed F5 the desktop portal closed the session"});
  EXPECT_EQ(shortcuts->is_key_down(96), false);
  EXPECT_EQ(shortcuts->trigger("F5"), std::nullopt);
  EXPECT_TRUE(shortcuts->is_registered("F5"));
  portal_.activate("F5");
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(keys_->take().empty());

  ASSERT_TRUE(shortcuts->rebind_closed());
  EXPECT_EQ(shortcuts->trigger("F5"), "F5");
  portal_.activate("F5");
  ASSERT_TRUE(keys_->wait_for(1));
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"F5 down"});

  // The portal itself restarts: every session is gone with it, and held keys let go.
  ASSERT_TRUE(notices_->wait_for(1));
  (void)notices_->take();
  ASSERT_TRUE(portal_.restart_frontend()) << portal_.error();
  ASSERT_TRUE(keys_->wait_for(1));
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"F5 up"});
  ASSERT_TRUE(notices_->wait_for(1));
  EXPECT_EQ(notices_->take(), std::vector<std::string>{"closed F5 the desktop portal closed the session"});
  ASSERT_TRUE(shortcuts->rebind_closed());
  portal_.activate("F5");
  ASSERT_TRUE(keys_->wait_for(1));
  EXPECT_EQ(keys_->take(), std::vector<std::string>{"F5 down"});
}

TEST_F(PortalShortcutsTest, ARefusedOrUnansweredBindIsNoRegistration) {
  start();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  portal_.refuse_next("CreateSession", 1);
  EXPECT_EQ(shortcuts->register_shortcut("F5", recorder(keys_)).error(),
            "register shortcut F5: create a desktop portal session: the user declined it");
  ASSERT_TRUE(shortcuts->register_shortcut("F5", recorder(keys_)));
  ASSERT_TRUE(shortcuts->unregister_shortcut("F5"));
  portal_.refuse_next("BindShortcuts", 1);  // the user says no in the desktop's dialog
  EXPECT_EQ(shortcuts->register_shortcut("F5", recorder(keys_)).error(),
            "register shortcut F5: bind it through the desktop portal: the user declined it");
  EXPECT_FALSE(shortcuts->is_registered("F5"));
  EXPECT_EQ(shortcuts->register_shortcut("Fn+K", recorder(keys_)).error(),
            "register shortcut Fn+K: modifier key code 63 has no desktop portal name");

  // A dialog nobody answers ends with the bound, not with a hang.
  auto bounded = open_global_shortcuts({.parse_hotkey = parse, .bind_bound = std::chrono::milliseconds(300)});
  ASSERT_TRUE(bounded);
  portal_.refuse_next("BindShortcuts", ScriptedPortal::kNoAnswer);
  EXPECT_EQ((*bounded)->register_shortcut("F5", recorder(keys_)).error(),
            "register shortcut F5: bind it through the desktop portal: the desktop portal did not answer within "
            "300 ms");
  EXPECT_FALSE((*bounded)->is_registered("F5"));
  ASSERT_TRUE((*bounded)->register_shortcut("F5", recorder(keys_)));
}

TEST_F(PortalShortcutsTest, APortalWithoutShortcutsSaysSo) {
  start({.global_shortcuts = false});
  auto opened = open_global_shortcuts({.parse_hotkey = parse});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "global shortcuts: the desktop portal offers no GlobalShortcuts interface on this desktop");

  ASSERT_TRUE(portal_.restart_frontend(false));
  opened = open_global_shortcuts({.parse_hotkey = parse});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("global shortcuts: no desktop portal answers on the session bus: "
                                         "org.freedesktop.DBus.Error.ServiceUnknown"))
      << opened.error();
}

}  // namespace
}  // namespace platform::portal
