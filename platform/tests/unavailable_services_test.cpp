#include "platform/unavailable_services.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using platform::Permission;

TEST(UnavailablePermissions, ReadNotDeterminedAndRefuseEveryPrompt) {
  platform::UnavailablePermissions permissions;
  for (Permission p : {Permission::Microphone, Permission::Accessibility, Permission::InputMonitoring,
                       Permission::ScreenCapture}) {
    SCOPED_TRACE(platform::to_string(p));
    EXPECT_EQ(permissions.check(p), platform::PermissionStatus::NotDetermined);
    auto requested = permissions.request(p, 1s);
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error(),
              "request " + std::string(platform::to_string(p)) + " permission: no permission prompt on this system");
    // Refusing changes nothing: the next check still reads undetermined, not denied.
    EXPECT_EQ(permissions.check(p), platform::PermissionStatus::NotDetermined);
    EXPECT_FALSE(permissions.open_settings(p));
  }
}

TEST(UnavailableGlobalShortcuts, RegistrationFailsAndNothingIsKept) {
  platform::UnavailableGlobalShortcuts shortcuts("no shortcut service on this desktop");
  bool fired = false;
  auto registered = shortcuts.register_shortcut("Cmd+Shift+Space", [&](const std::string&, platform::ShortcutState) {
    fired = true;
  });
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "global shortcuts: not available (no shortcut service on this desktop)");
  EXPECT_EQ(shortcuts.message(), registered.error());
  EXPECT_FALSE(shortcuts.is_registered("Cmd+Shift+Space"));
  EXPECT_TRUE(shortcuts.registered().empty());
  auto unregistered = shortcuts.unregister_shortcut("Cmd+Shift+Space");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), "unregister shortcut Cmd+Shift+Space: not registered");
  EXPECT_FALSE(fired);
}

TEST(UnavailableKeyState, EveryReadFails) {
  platform::UnavailableKeyState keys("no key state service on this desktop");
  for (std::uint16_t code : {std::uint16_t{0}, std::uint16_t{49}, std::uint16_t{0xFFFF}}) {
    auto down = keys.is_key_down(code);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "physical key state: not available (no key state service on this desktop)");
  }
}

}  // namespace
