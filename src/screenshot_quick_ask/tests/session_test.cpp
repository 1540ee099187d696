// The screenshot quick ask's pure parts: the offered windows (24-point overlaps, unknown
// applications), the capture job over the capture fakes (preview fitted, refusals mapped
// to the texts the user sees), the expiry and identity check, and the assistant errors
// made safe.
#include "app_lib/screenshot_quick_ask/session.h"

#include <gtest/gtest.h>

#include "platform/fake/capture_families.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/desktop_input.h"

namespace app_lib::screenshot_quick_ask {
namespace {

namespace capture = murmex_desktop::capture;

capture::DesktopCaptureWindow window(std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                                     std::string app_name = "Editor", std::optional<std::string> title = "main.cpp") {
  capture::DesktopCaptureWindow out;
  out.id = std::move(id);
  out.x = x;
  out.y = y;
  out.width = w;
  out.height = h;
  out.app.display_name = std::move(app_name);
  out.title = std::move(title);
  return out;
}

TEST(ScreenshotWindows, OverlapsOfAtLeast24PointsAreOfferedAsFractions) {
  const capture::DesktopCaptureRegion region{100, 0, 200, 100};
  auto own = window("own", 150, 25, 100, 50, "Murmex");
  own.excluded = true;  // this program's window: never a target
  const auto offered = normalized_windows(
      {
          own,
          window("23-wide", 277, 10, 100, 50),       // overlaps 23 points on the right edge
          window("24-wide", 276, 10, 100, 50, ""),   // 24 points, no application name
          window("", 150, 10, 50, 50),               // no id
          window("outside", 400, 0, 50, 50),
          window("inside", 150, 25, 100, 50, "Term", std::nullopt),
      },
      region);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], (ScreenshotWindowTarget{"24-wide", "应用窗口", "main.cpp", {0.88, 0.1, 0.12, 0.5}}));
  EXPECT_EQ(offered[1], (ScreenshotWindowTarget{"inside", "Term", "", {0.25, 0.25, 0.5, 0.5}}));
}

struct CaptureFakes {
  std::shared_ptr<platform::fake::FakeCaptureImages> images = std::make_shared<platform::fake::FakeCaptureImages>();
  std::shared_ptr<platform::fake::FakeWindowList> windows = std::make_shared<platform::fake::FakeWindowList>();
  [[nodiscard]] capture::CaptureServices services() const {
    return {windows, std::make_shared<platform::fake::FakeWorkspace>(), images,
            std::make_shared<platform::fake::FakeClipboard>()};
  }
};

TEST(ScreenshotCaptureJob, FreezesTheRegionWithAFittedPreview) {
  CaptureFakes f;
  f.images->set_region_image(platform::fake::GeneratedImage{.width = 3840, .height = 100});
  f.windows->set_windows(base::fail("CoreGraphics returned no window list"));
  auto captured = capture_session(f.services(), {0, 0, 3840, 100});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->frame.width, 3840u);
  EXPECT_EQ(captured->frame.rgba.size(), 3840u * 100 * 4);
  auto preview = platform::fake::decode_png(captured->preview_png);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->width, 1920u) << "scaled to fit 1920 x 1200";
  EXPECT_EQ(preview->height, 50u);
  EXPECT_TRUE(captured->windows.empty()) << "an unreadable window list offers none";
}

TEST(ScreenshotCaptureJob, RefusalsBecomeTheTextsTheUserSees) {
  CaptureFakes denied;
  denied.images->set_region_image(std::nullopt);
  EXPECT_EQ(capture_session(denied.services(), {0, 0, 10, 10}).error(),
            "无法截取屏幕，请在系统设置中允许 Murmex 录制屏幕后重试。");
  CaptureFakes unsupported;
  unsupported.images->set_unsupported("Linux");
  EXPECT_EQ(capture_session(unsupported.services(), {0, 0, 10, 10}).error(), "当前系统暂不支持截屏提问。");
  EXPECT_EQ(capture_error_message(capture::errors::encode("zlib")), "截屏失败，请稍后重试。");
  EXPECT_EQ(capture_error_message(capture::errors::permission_denied("no")),
            "无法截取屏幕，请在系统设置中允许 Murmex 录制屏幕后重试。");
}

TEST(ScreenshotSession, ExpiresAfter300SecondsAndNamesItsCapture) {
  PendingScreenshotQuickAsk session;
  session.capture_id = "shot-1";
  session.created_at = base::rt::Clock::TimePoint{} + std::chrono::hours(1);
  const auto at = [&](std::chrono::seconds s) { return session.created_at + s; };
  EXPECT_TRUE(ensure_capture_id(session, "shot-1", at(std::chrono::seconds(300)))) << "exactly 300 s still passes";
  EXPECT_EQ(ensure_capture_id(session, "shot-1", at(std::chrono::seconds(301))).error(), "截屏会话已过期");
  EXPECT_EQ(ensure_capture_id(session, "shot-2", at(std::chrono::seconds(301))).error(), "截屏会话已过期")
      << "expiry is checked first";
  EXPECT_EQ(ensure_capture_id(session, "shot-2", at(std::chrono::seconds(1))).error(), "截屏会话已失效");
}

TEST(ScreenshotSession, TheViewFollowsTheSelection) {
  PendingScreenshotQuickAsk session;
  session.capture_id = "shot-1";
  session.frame.width = 30;
  session.frame.height = 20;
  session.selected_bounds = {0.1, 0.1, 0.5, 0.5};
  EXPECT_EQ(view(session), (ScreenshotQuickAskSessionView{"shot-1", "selecting", 30, 20, {}, std::nullopt, false}));
  session.selection = CroppedSelection{"s:crop", "png", 15, 10};
  EXPECT_EQ(view(session), (ScreenshotQuickAskSessionView{"shot-1", "composing", 30, 20, {},
                                                          NormalizedBounds{0.1, 0.1, 0.5, 0.5}, true}));
}

TEST(ScreenshotAssistantErrors, OnlyTheTwoSafeTexts) {
  const std::string vision = "当前模型暂不支持图片理解，请在设置中选择支持视觉的模型。";
  const std::string generic = "截屏提问失败，请稍后重试。";
  for (const auto& [error, want] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP 400 Bad Request", vision},
           {"this model has no VISION support", vision},
           {"Image input unsupported", vision},
           {"Multimodal off", vision},
           {"bad Content Type", vision},
           {"connection reset by peer", generic},
           {"", generic},
       }) {
    EXPECT_EQ(safe_assistant_error(error), want) << error;
  }
}

}  // namespace
}  // namespace app_lib::screenshot_quick_ask
