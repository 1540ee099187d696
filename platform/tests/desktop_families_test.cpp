// The Linux answers of the desktop families, and the fakes' macOS behaviours the desktop
// layer relies on (late open completions, the trust check of input synthesis).
#include <gtest/gtest.h>

#include "platform/fake/desktop_families.h"
#include "platform/fake/permissions.h"

namespace {

TEST(DesktopFamilies, LinuxAnswersUnsupported) {
  EXPECT_EQ(platform::system_window_list()->on_screen_windows().error(), "Window list is unsupported on Linux");
  auto workspace = platform::system_workspace();
  EXPECT_EQ(workspace->frontmost_application().error(), "Workspace is unsupported on Linux");
  EXPECT_EQ(workspace->application_url("com.apple.Notes").error(), "Workspace is unsupported on Linux");
  bool called = false;
  EXPECT_FALSE(workspace->open_application("file:///x", [&](auto) { called = true; }));
  EXPECT_FALSE(called);
  // Accessibility is the session's accessibility bus, which this test's environment lacks.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const auto copied = platform::system_accessibility()->copy_focused_element();
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().starts_with("Accessibility is unavailable: ")) << copied.error();
  EXPECT_EQ(platform::system_input_synthesis()->open().error(), "Input synthesis is unsupported on Linux");
}

TEST(FakeWorkspace, HeldOpenCompletesLateAndBringsTheApplicationForward) {
  platform::fake::FakeWorkspace workspace;
  workspace.install("com.example.A", {"com.example.A", "A", 77});
  workspace.set_open_mode(platform::fake::FakeWorkspace::OpenMode::Held);
  auto url = workspace.application_url("com.example.A");
  ASSERT_TRUE(url && *url);
  std::optional<platform::OpenApplicationResult> got;
  ASSERT_TRUE(workspace.open_application(**url, [&](platform::OpenApplicationResult r) { got = r; }));
  EXPECT_FALSE(got);
  EXPECT_EQ(workspace.held_opens(), 1u);
  EXPECT_TRUE(workspace.complete_open({true, std::nullopt}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->application);
  EXPECT_EQ((*workspace.frontmost_application())->process_id, 77);
  EXPECT_FALSE(workspace.complete_open({true, std::nullopt}));
}

TEST(FakeInputSynthesis, RefusesWithoutTrustAfterAskingForThePrompt) {
  auto permissions = std::make_shared<platform::fake::FakePermissions>();
  platform::fake::FakeInputSynthesis synthesis(permissions);
  auto refused = synthesis.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is not trusted for Accessibility");
  EXPECT_EQ(permissions->prompts(platform::Permission::Accessibility), 1u);

  permissions->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Granted);
  auto session = synthesis.open();
  ASSERT_TRUE(session);
  synthesis.fail_call_at(1, "event source unavailable");
  EXPECT_TRUE((*session)->key(0, true, 0));
  EXPECT_EQ((*session)->text("hi").error(), "event source unavailable");
  EXPECT_TRUE((*session)->click(platform::MouseButton::Left, 2, 0));
  ASSERT_EQ(synthesis.events().size(), 2u);
  EXPECT_EQ(synthesis.events()[1].count, 2u);
}

}  // namespace
