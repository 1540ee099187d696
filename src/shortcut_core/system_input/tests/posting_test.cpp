// Posting hotkeys, key events and mouse events over the recording synthesis fake and key
// poster, on the test's manual clock, with the real shortcut runtime over the fake key
// state for the trigger-release wait.
#include "app_lib/shortcut_core/system_input.h"

#include <gtest/gtest.h>

#include "../../../shortcut/tests/flow_fixture.h"
#include "app_lib/delivery/focused_input.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/permissions.h"

namespace app_lib::shortcut::system_input {
namespace {

using namespace std::chrono_literals;
using Kind = platform::fake::FakeInputSynthesis::Event::Kind;

// One posted key event as the tests compare it: code, down, flags and when (ms).
struct Key {
  std::uint16_t code;
  bool down;
  std::uint64_t flags;
  std::int64_t at_ms;
  friend bool operator==(const Key&, const Key&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Key& k) {
    return os << "{" << k.code << (k.down ? " down " : " up ") << std::hex << "0x" << k.flags << std::dec << " @"
              << k.at_ms << "}";
  }
};

class Posting : public flow_test::FlowTest {
 protected:
  [[nodiscard]] std::vector<Key> synthesized() const {
    std::vector<Key> out;
    for (const auto& e : synthesis->events()) {
      if (e.kind == Kind::Key) out.push_back({e.code, e.down, e.flags, ms(e.at).count()});
    }
    return out;
  }
  [[nodiscard]] std::vector<Key> posted() const {
    std::vector<Key> out;
    for (const auto& p : keys->posted()) out.push_back({p.event.code, p.event.down, p.event.flags.value_or(~0ull),
                                                        ms(p.at).count()});
    return out;
  }
  base::Status hotkey(std::string shortcut, SystemHotkeyBehavior behavior = SystemHotkeyBehavior::SinglePress,
                      bool wait = false, std::uint64_t debounce = 0, std::uint64_t timeout = 0) {
    return drive(send_system_hotkey(rt, input, std::move(shortcut), behavior, wait, debounce, timeout));
  }
  base::Status key_event(std::string key, SystemKeyEvent event) {
    return drive(send_system_key_event(rt, input, std::move(key), event));
  }

  // The fixture's input synthesis (trusted for Accessibility, also delivery's) and key poster.
  SystemInputServices input{synthesis, keys};
};

// Command is Control on Linux: right Command posts the right Control key.
TEST_F(Posting, RightCommandDoublePressPostsModifierEventsDirectly) {
  ASSERT_TRUE(hotkey("RightCmd", SystemHotkeyBehavior::DoublePress));
  EXPECT_EQ(posted(), (std::vector<Key>{{62, true, 0x42000, 0}, {62, false, 0, 70}, {62, true, 0x42000, 190},
                                        {62, false, 0, 260}}));
  EXPECT_TRUE(synthesis->events().empty());
  EXPECT_EQ(synthesis->opened(), 0u) << "a modifier alone needs no synthesis instance";
}

TEST_F(Posting, ChordsTable) {
  struct Case {
    const char* name;
    std::string shortcut;
    SystemHotkeyBehavior behavior;
    std::vector<Key> expected;
  };
  const std::vector<Case> cases = {
      {"Cmd+J twice, 120 ms apart", "Cmd+J", SystemHotkeyBehavior::DoublePress,
       {{59, true, 0x40001, 0}, {38, true, 0x40001, 0}, {38, false, 0x40001, 0}, {59, false, 0, 0},
        {59, true, 0x40001, 120}, {38, true, 0x40001, 120}, {38, false, 0x40001, 120}, {59, false, 0, 120}}},
      {"Cmd+Shift alone: pressed in order, 70 ms, released in reverse", " Cmd + Shift", SystemHotkeyBehavior::SinglePress,
       {{59, true, 0x40001, 0}, {56, true, 0x60003, 0}, {56, false, 0x40001, 70}, {59, false, 0, 70}}},
      {"Enter alone", "enter", SystemHotkeyBehavior::SinglePress, {{36, true, 0, 0}, {36, false, 0, 0}}},
      // Linux: Cmd and Ctrl are one Control; Super is the Super key.
      {"Cmd and Ctrl hold one Control", "Cmd+Ctrl+J", SystemHotkeyBehavior::SinglePress,
       {{59, true, 0x40001, 0}, {38, true, 0x40001, 0}, {38, false, 0x40001, 0}, {59, false, 0, 0}}},
      {"Super stays Super", "Super+J", SystemHotkeyBehavior::SinglePress,
       {{55, true, 0x100008, 0}, {38, true, 0x100008, 0}, {38, false, 0x100008, 0}, {55, false, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Posting::synthesis = std::make_shared<platform::fake::FakeInputSynthesis>(permissions, now);
    input.synthesis = synthesis;
    const auto begin = ms(clock->now()).count();
    ASSERT_TRUE(hotkey(c.shortcut, c.behavior));
    auto got = synthesized();
    for (auto& k : got) k.at_ms -= begin;
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(keys->posted().empty());
}

TEST_F(Posting, FailuresReleaseWhatWasPressedAndEndTheCall) {
  // Validation comes first: nothing is opened or posted.
  EXPECT_EQ(hotkey("Cmd+").error(), "Invalid shortcut: empty token in Cmd+");
  EXPECT_EQ(hotkey("\tCmd+K\x01").error(), "Shortcut contains an invalid control character");
  EXPECT_EQ(synthesis->opened(), 0u);

  // The click of J fails (event 2): the modifier still goes up, no second press.
  synthesis->fail_call_at(2, "event source gone");
  EXPECT_EQ(hotkey("Cmd+J", SystemHotkeyBehavior::DoublePress).error(), "click shortcut key: event source gone");
  EXPECT_EQ(synthesized(), (std::vector<Key>{{59, true, 0x40001, 0}, {38, true, 0x40001, 0},
                                             {38, false, 0x40001, 0}, {59, false, 0, 0}}))
      << "the key left down by the failed release goes up with the modifiers";

  // The second modifier cannot be pressed: the first is released.
  Posting::synthesis = std::make_shared<platform::fake::FakeInputSynthesis>(permissions, now);
  input.synthesis = synthesis;
  synthesis->fail_call_at(1, "no shift");
  EXPECT_EQ(hotkey("Cmd+Shift+K").error(), "press shortcut modifier: no shift");
  EXPECT_EQ(synthesized(), (std::vector<Key>{{59, true, 0x40001, 0}, {59, false, 0, 0}}));

  keys->fail_next_call_at(0);
  EXPECT_EQ(hotkey("RightShift").error(), "create macOS modifier event failed");
}

TEST_F(Posting, TrustRefusedMeansNoInstance) {
  permissions->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Denied);
  EXPECT_EQ(hotkey("Cmd+J").error(), "input simulation unavailable: the application is not trusted for Accessibility");
  EXPECT_EQ(key_event("a", SystemKeyEvent::Tap).error(),
            "input simulation unavailable: the application is not trusted for Accessibility");
  EXPECT_TRUE(synthesis->events().empty());
}

TEST_F(Posting, HeldKeysCarryTheirFlagsAcrossCalls) {
  ASSERT_TRUE(key_event("Shift", SystemKeyEvent::Down));
  EXPECT_EQ(held_system_keys(), std::vector<std::uint16_t>{56});
  ASSERT_TRUE(key_event("a", SystemKeyEvent::Tap));
  ASSERT_TRUE(drive([](SystemInputServices s) -> boost::asio::awaitable<base::Status> {
    co_return click_mouse_blocking(s, platform::MouseButton::Left, 2);
  }(input)));
  ASSERT_TRUE(key_event("Shift", SystemKeyEvent::Up));
  EXPECT_TRUE(held_system_keys().empty());
  EXPECT_EQ(synthesized(), (std::vector<Key>{{56, true, 0x20002, 0}, {0, true, 0x20002, 0}, {0, false, 0x20002, 0},
                                             {56, false, 0, 0}}))
      << "a capital A";
  const auto events = synthesis->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].kind, Kind::Click);
  EXPECT_EQ(events[3].count, 2u);
  EXPECT_EQ(events[3].flags, 0x20002u) << "mouse events carry the held modifiers too";

  // Up of a key that is not held is posted all the same.
  ASSERT_TRUE(key_event("Escape", SystemKeyEvent::Up));
  EXPECT_EQ(synthesized().back(), (Key{53, false, 0, 0}));
  EXPECT_EQ(key_event("Cmd+C", SystemKeyEvent::Tap).error(),
            "Key event must target one key; use multiple key_event steps for combinations");
  synthesis->fail_call_at(synthesis->events().size(), "refused");
  EXPECT_EQ(key_event("RightCmd", SystemKeyEvent::Down).error(), "send key event: refused");
  EXPECT_TRUE(held_system_keys().empty()) << "a key whose press failed is not held";
}

TEST_F(Posting, DebounceDelaysEvenWithoutTheWait) {
  ASSERT_TRUE(hotkey("Cmd+J", SystemHotkeyBehavior::SinglePress, false, 120));
  ASSERT_FALSE(synthesized().empty());
  EXPECT_EQ(synthesized().front().at_ms, 120);
}

TEST_F(Posting, TriggerReleaseWait) {
  // Released already: the first look passes, even with no time at all.
  ASSERT_TRUE(hotkey("Cmd+J", SystemHotkeyBehavior::SinglePress, true, 0, 0));
  EXPECT_EQ(synthesized().front().at_ms, 0);

  (void)hold("held");
  const auto t0 = ms(clock->now()).count();
  EXPECT_EQ(hotkey("Cmd+K", SystemHotkeyBehavior::SinglePress, true, 0, 0).error(),
            "Timed out waiting for shortcut trigger release");
  EXPECT_EQ(ms(clock->now()).count(), t0);
  EXPECT_EQ(hotkey("Cmd+K", SystemHotkeyBehavior::SinglePress, true, 0, 100).error(),
            "Timed out waiting for shortcut trigger release");
  EXPECT_EQ(ms(clock->now()).count(), t0 + 100);
  EXPECT_EQ(synthesized().size(), 4u) << "nothing posted while the trigger was held";

  // Released while waiting: posted at the next 10 ms look.
  auto task = rt.spawn(send_system_hotkey(rt, input, "Cmd+K", SystemHotkeyBehavior::SinglePress, true, 0, 3000));
  while (ms(clock->now()).count() < t0 + 300) {
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(synthesized().size(), 4u);
  lift();
  while (!task.is_finished()) {
    if (clock->pending() > 0) {
      clock->advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(*task.blocking_join());
  ASSERT_EQ(synthesized().size(), 8u);
  EXPECT_LE(synthesized()[4].at_ms - (t0 + 300), 10);
}

TEST_F(Posting, AppleNotesShortcutsPostThroughTheSystemSender) {
  auto sent = drive(delivery::send_apple_notes_shortcut(app, "Cmd+Shift+T"));
  ASSERT_TRUE(std::holds_alternative<delivery::FocusedStepSent>(sent));
  EXPECT_EQ(synthesized(), (std::vector<Key>{{59, true, 0x40001, 0}, {56, true, 0x60003, 0}, {17, true, 0x60003, 0},
                                             {17, false, 0x60003, 0}, {56, false, 0x40001, 0}, {59, false, 0, 0}}));
  EXPECT_TRUE(keys->posted().empty());
}

}  // namespace
}  // namespace app_lib::shortcut::system_input
