// Screenshots through the real frontend's Screenshot portal with the scripted desktop
// writing the file: the image read and the file removed, the region cropped from it, the
// bounds, what is no picture, a refusal, and a portal without the interface.
#include "platform/portal/screenshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_portal.h"

namespace platform::portal {
namespace {

using portal_testing::ScriptedPortal;

class PortalScreenshotTest : public ::testing::Test {
 protected:
  void start(ScriptedPortal::Options options = {}) {
    if (!portal_.start(options)) {
      if (!portal_.skip_reason().empty()) GTEST_SKIP() << portal_.skip_reason();
      FAIL() << portal_.error();
    }
  }
  std::size_t files_left() {
    const auto dir = portal_.directory() / "shots";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  ScriptedPortal portal_;
};

TEST_F(PortalScreenshotTest, TheDesktopsScreenshotIsReadAndRemoved) {
  start();
  auto shots = open_screenshots({});
  ASSERT_TRUE(shots) << shots.error();
  EXPECT_EQ((*shots)->unsupported_platform(), std::nullopt);
  portal_.set_screenshot(64, 48);
  auto image = (*shots)->main_display_image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 64u);
  EXPECT_EQ(image->height(), 48u);
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  ASSERT_TRUE(image->draw_rgba(rgba));
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<std::uint8_t>{10, 200, 30, 255}));
  EXPECT_EQ(files_left(), 0u);

  auto region = (*shots)->region_image({.x = 60, .y = 10, .width = 20, .height = 5});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->width(), 4u);  // clipped at the image's edge
  EXPECT_EQ(region->height(), 5u);
  EXPECT_EQ((*shots)->region_image({.x = 100, .y = 0, .width = 10, .height = 10}), nullptr);
  // The desktop asked for access once; the frontend remembers the answer.
  std::vector<std::string> expected{"Access.AccessDialog"};
  for (int i = 0; i < 3; ++i) expected.push_back("Screenshot.Screenshot interactive=false");
  EXPECT_EQ(portal_.calls(), expected);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(PortalScreenshotTest, BoundsRefusalsAndWhatIsNoPicture) {
  start();
  auto small = open_screenshots({.side_bound = 32});
  ASSERT_TRUE(small) << small.error();
  portal_.set_screenshot(64, 48);
  EXPECT_EQ((*small)->main_display_image(), nullptr);
  EXPECT_EQ(files_left(), 0u);  // the desktop's screenshot still goes
  const auto cause = [](const std::shared_ptr<CaptureImages>& s) { return s->failure_cause().value_or("(none)"); };
  EXPECT_TRUE(cause(*small).ends_with("could not be decoded within the capture bounds")) << cause(*small);

  auto shots = open_screenshots({.file_byte_bound = 64});
  ASSERT_TRUE(shots);
  EXPECT_EQ((*shots)->main_display_image(), nullptr);
  EXPECT_EQ(files_left(), 1u);  // unread, so not known to be a screenshot
  EXPECT_TRUE(cause(*shots).ends_with("could not be read")) << cause(*shots);
  std::filesystem::remove_all(portal_.directory() / "shots");
  std::filesystem::create_directories(portal_.directory() / "shots");

  shots = open_screenshots({});
  ASSERT_TRUE(shots);
  portal_.set_screenshot(0, 0);  // the named file holds no picture
  EXPECT_EQ((*shots)->main_display_image(), nullptr);
  EXPECT_EQ(files_left(), 1u);
  EXPECT_TRUE(cause(*shots).ends_with("is no PNG image")) << cause(*shots);

  // The portal's refusal and the user's cancel keep their reason; a capture clears it.
  portal_.set_screenshot(8, 8);
  portal_.refuse_next("Screenshot", 2);
  EXPECT_EQ((*shots)->main_display_image(), nullptr);
  EXPECT_EQ(cause(*shots), "the desktop portal refused the screenshot: the desktop ended the request");
  portal_.refuse_next("Screenshot", 1);
  EXPECT_EQ((*shots)->main_display_image(), nullptr);
  EXPECT_EQ(cause(*shots), "the user cancelled the screenshot");
  EXPECT_NE((*shots)->main_display_image(), nullptr);
  EXPECT_EQ((*shots)->failure_cause(), std::nullopt);
}

TEST_F(PortalScreenshotTest, APortalWithoutScreenshotSaysSo) {
  start({.screenshot = false});
  auto opened = open_screenshots({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "screen capture: the desktop portal offers no Screenshot interface on this desktop");
}

}  // namespace
}  // namespace platform::portal
