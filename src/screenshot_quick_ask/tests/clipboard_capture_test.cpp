// The current screen onto the clipboard over the capture and clipboard fakes.
#include "app_lib/screenshot_quick_ask/clipboard_capture.h"

#include <gtest/gtest.h>

#include "platform/fake/capture_families.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/desktop_input.h"

namespace app_lib::screenshot_quick_ask {
namespace {

struct Fakes {
  std::shared_ptr<platform::fake::FakeCaptureImages> images = std::make_shared<platform::fake::FakeCaptureImages>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  [[nodiscard]] murmex_desktop::capture::CaptureServices services() const {
    return {std::make_shared<platform::fake::FakeWindowList>(), std::make_shared<platform::fake::FakeWorkspace>(),
            images, clipboard};
  }
};

TEST(CaptureCurrentScreenToClipboard, PutsTheDisplayPngOnTheClipboard) {
  Fakes f;
  const platform::fake::GeneratedImage screen{.width = 40, .height = 30,
                                              .fill = platform::fake::GeneratedImage::Fill::Premultiplied};
  f.images->set_display_image(screen);
  auto copied = capture_current_screen_to_clipboard(f.services());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (CurrentScreenCaptureResult{"screen:current", 40, 30, true}));
  const auto items = f.clipboard->content().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, "image/png");
  auto decoded = platform::fake::decode_png(items[0].data);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->pixels == platform::fake::generated_rgba(screen));
}

TEST(CaptureCurrentScreenToClipboard, FailsWithTheCaptureErrorsText) {
  Fakes f;
  EXPECT_EQ(capture_current_screen_to_clipboard(f.services()).error(),
            "Desktop capture unavailable for screen:current: the screen capture returned no display image");
  f.images->set_display_image(platform::fake::GeneratedImage{.width = 4, .height = 4});
  f.clipboard->fail_restore("refused");
  EXPECT_EQ(capture_current_screen_to_clipboard(f.services()).error(),
            "Set desktop capture clipboard image: set system clipboard PNG");
  EXPECT_TRUE(f.clipboard->content().items.empty());
  // This machine: no screen capture on Linux.
  EXPECT_EQ(capture_current_screen_to_clipboard(murmex_desktop::capture::system_capture_services()).error(),
            "Desktop capture is unsupported on Linux");
}

}  // namespace
}  // namespace app_lib::screenshot_quick_ask
