// The in-process global shortcuts and key state answer as the system service does.
#include "platform/fake/shortcuts.h"

#include <gtest/gtest.h>

namespace platform::fake {
namespace {

TEST(FakeGlobalShortcuts, RegistersDeliversAndRefuses) {
  FakeGlobalShortcuts service;
  std::vector<std::pair<std::string, ShortcutState>> seen;
  ASSERT_TRUE(service.register_shortcut("F20", [&](const std::string& s, ShortcutState st) { seen.emplace_back(s, st); }));
  EXPECT_EQ(service.register_shortcut("F20", {}).error(), "register shortcut F20: already registered");
  service.refuse("F19", "register shortcut F19: taken by another application");
  EXPECT_EQ(service.register_shortcut("F19", {}).error(), "register shortcut F19: taken by another application");
  EXPECT_TRUE(service.trigger("F20", ShortcutState::pressed));
  EXPECT_FALSE(service.trigger("F19", ShortcutState::pressed));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{{"F20", ShortcutState::pressed}}));
  ASSERT_TRUE(service.unregister_shortcut("F20"));
  EXPECT_EQ(service.unregister_shortcut("F20").error(), "unregister shortcut F20: not registered");
  EXPECT_TRUE(service.registered().empty());
}

TEST(FakeKeyState, ScriptedDownUpAndUnreadable) {
  FakeKeyState keys;
  EXPECT_EQ(keys.is_key_down(49), false);
  keys.set_down(49, true);
  EXPECT_EQ(keys.is_key_down(49), true);
  keys.set_unreadable("key state: not permitted");
  EXPECT_EQ(keys.is_key_down(49).error(), "key state: not permitted");
  keys.set_unreadable(std::nullopt);
  keys.release_all();
  EXPECT_EQ(keys.is_key_down(49), false);
}

}  // namespace
}  // namespace platform::fake
