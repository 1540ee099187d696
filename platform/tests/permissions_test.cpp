#include "platform/fake/permissions.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using platform::Permission;
using platform::PermissionStatus;
using platform::fake::FakePermissions;
using platform::fake::RequestOutcome;
using namespace std::chrono_literals;

constexpr Permission kAll[] = {Permission::Microphone, Permission::Accessibility, Permission::InputMonitoring,
                               Permission::ScreenCapture};

TEST(Permissions, NamesRoundTrip) {
  for (Permission p : kAll) EXPECT_EQ(platform::parse_permission(platform::to_string(p)), p);
  EXPECT_EQ(platform::to_string(Permission::InputMonitoring), "input_monitoring");
  EXPECT_EQ(platform::to_string(PermissionStatus::NotDetermined), "not_determined");
  EXPECT_EQ(platform::to_string(PermissionStatus::Restricted), "restricted");
  EXPECT_FALSE(platform::parse_permission("camera"));
}

TEST(FakePermissions, NothingIsGrantedUnlessScripted) {
  FakePermissions p;
  for (Permission perm : kAll) {
    SCOPED_TRACE(platform::to_string(perm));
    EXPECT_EQ(*p.check(perm), PermissionStatus::NotDetermined);
    EXPECT_EQ(*p.request(perm, 1s), PermissionStatus::Denied);
    EXPECT_EQ(*p.check(perm), PermissionStatus::Denied);
  }
}

TEST(FakePermissions, RequestPromptsOnlyWhileUndetermined) {
  struct Case {
    const char* name;
    PermissionStatus before;
    RequestOutcome outcome;
    base::Result<PermissionStatus> expected;
    std::size_t prompts;
  };
  const Case cases[] = {
      {"granted by the user", PermissionStatus::NotDetermined, RequestOutcome::answered(PermissionStatus::Granted),
       PermissionStatus::Granted, 1},
      {"denied by the user", PermissionStatus::NotDetermined, RequestOutcome::answered(PermissionStatus::Denied),
       PermissionStatus::Denied, 1},
      {"already denied: no prompt", PermissionStatus::Denied, RequestOutcome::answered(PermissionStatus::Granted),
       PermissionStatus::Denied, 0},
      {"restricted: no prompt", PermissionStatus::Restricted, RequestOutcome::answered(PermissionStatus::Granted),
       PermissionStatus::Restricted, 0},
      {"already granted", PermissionStatus::Granted, RequestOutcome::answered(PermissionStatus::Denied),
       PermissionStatus::Granted, 0},
      {"prompt unanswered", PermissionStatus::NotDetermined, RequestOutcome::no_answer(),
       std::unexpected(std::string("request microphone permission: timed out after 30000 ms")), 1},
      {"system error", PermissionStatus::NotDetermined, RequestOutcome::failed("capture device unavailable"),
       std::unexpected(std::string("capture device unavailable")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePermissions p;
    p.set_status(Permission::Microphone, c.before);
    p.script_request(Permission::Microphone, c.outcome);
    EXPECT_EQ(p.request(Permission::Microphone, 30s), c.expected);
    EXPECT_EQ(p.prompts(Permission::Microphone), c.prompts);
    // A failed or unanswered prompt leaves the status undetermined.
    if (!c.expected) {
      EXPECT_EQ(*p.check(Permission::Microphone), PermissionStatus::NotDetermined);
    }
    // Other permissions are untouched.
    EXPECT_EQ(*p.check(Permission::Accessibility), PermissionStatus::NotDetermined);
  }
}

TEST(FakePermissions, ChecksCanFailAndSettingsOpeningsAreCounted) {
  FakePermissions p;
  p.fail_checks(Permission::ScreenCapture, "unsupported: screen capture access check");
  EXPECT_EQ(p.check(Permission::ScreenCapture).error(), "unsupported: screen capture access check");
  p.fail_checks(Permission::ScreenCapture, std::nullopt);
  EXPECT_TRUE(p.check(Permission::ScreenCapture));
  ASSERT_TRUE(p.open_settings(Permission::Accessibility));
  EXPECT_EQ(p.settings_opened(Permission::Accessibility), 1u);
  EXPECT_EQ(p.settings_opened(Permission::Microphone), 0u);
}

}  // namespace
