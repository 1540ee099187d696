// The desktop input families: this machine's answers and the fakes' contracts that the
// delivery code relies on.
#include <gtest/gtest.h>

#include "platform/fake/desktop_input.h"

namespace {

TEST(DesktopInputLinux, FocusClipboardAndKeysAnswerUnsupported) {
  auto focus = platform::system_desktop_focus();
  for (auto error : {focus->current_app().error(), focus->current_app_excluding_current_process().error(),
                     focus->current_text_input_focus().error(), focus->activate_app({}).error()}) {
    EXPECT_TRUE(error.unsupported);
    EXPECT_EQ(error.message, "Desktop app focus is unsupported on Linux");
  }
  EXPECT_EQ(platform::system_clipboard()->read().error(), "Clipboard is unsupported on Linux");
  const platform::KeyEvent v{9, true, 0x100008};
  EXPECT_EQ(platform::system_key_event_poster()->post_each({&v, 1}), 0u);
}

TEST(DesktopInput, IdentityLabelAndClipboardText) {
  EXPECT_EQ((platform::DesktopAppIdentity{{" com.a "}, {}, {}, {}, " "}).label(), "com.a");
  EXPECT_EQ((platform::DesktopAppIdentity{{}, {}, {"x.exe"}, {}, " Name "}).label(), "Name");
  EXPECT_EQ(platform::DesktopAppIdentity{}.label(), "Target app");
  platform::ClipboardContent image{{{"image/png", "\x89PNG"}}};
  EXPECT_EQ(image.text(), std::nullopt);
  EXPECT_EQ(platform::ClipboardContent::of_text("hi").text(), "hi");
}

TEST(DesktopInputFake, KeyPosterRefusalsFollowTheirCallKind) {
  platform::fake::FakeKeyEventPoster keys;
  const std::vector<platform::KeyEvent> events{{55, true, 0x100008}, {9, true, 0x100008}, {9, false, 0x100008}};
  keys.fail_next_call_at(1);
  EXPECT_EQ(keys.post_each(events), 1u);
  EXPECT_EQ(keys.posted().size(), 1u);  // the one before the failing event went out
  keys.fail_next_call_at(1);
  EXPECT_EQ(keys.post_all_or_none(events), 1u);
  EXPECT_EQ(keys.posted().size(), 1u);  // nothing more
  EXPECT_EQ(keys.post_all_or_none(events), std::nullopt);
  EXPECT_EQ(keys.posted().size(), 4u);
}

}  // namespace
