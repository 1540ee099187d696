// Capture over the window-list, workspace, capture-image and clipboard fakes: the window
// list's conditions, region and display frames in the forms the system gives without the
// permission, PNG output decoded back with libpng, crop and preview tables.
#include "murmex_desktop/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "murmex_desktop/capture_image.h"
#include "platform/fake/capture_families.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/desktop_input.h"

namespace murmex_desktop::capture {
namespace {

using platform::WindowBounds;
using platform::WindowListEntry;
using platform::fake::GeneratedImage;
using Fill = GeneratedImage::Fill;
using capture_image::NormalizedCaptureBounds;

constexpr std::int32_t kOwnPid = 4242;

struct Fakes {
  std::shared_ptr<platform::fake::FakeWindowList> windows = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>();
  std::shared_ptr<platform::fake::FakeCaptureImages> images = std::make_shared<platform::fake::FakeCaptureImages>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  Fakes() { workspace->set_current_process_id(kOwnPid); }
  [[nodiscard]] CaptureServices services() const { return {windows, workspace, images, clipboard}; }
};

// The PNG decodes, as an 8-bit RGBA image that is not interlaced, to exactly these bytes.
void expect_png(std::string_view png, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& rgba) {
  auto decoded = platform::fake::decode_png(png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, width);
  EXPECT_EQ(decoded->height, height);
  EXPECT_EQ(decoded->color_type, 6);  // PNG_COLOR_TYPE_RGBA
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_FALSE(decoded->interlaced);
  EXPECT_TRUE(decoded->pixels == rgba) << "decoded pixels differ";
}

DesktopCaptureFrame frame_of(std::uint32_t width, std::uint32_t height, Fill fill = Fill::Opaque) {
  return {.source = "region:0,0,1x1",
          .rgba = platform::fake::generated_rgba({.width = width, .height = height, .fill = fill}),
          .width = width,
          .height = height};
}

WindowListEntry window(std::optional<std::int32_t> number, std::optional<std::int32_t> pid, WindowBounds bounds,
                       std::optional<std::string> title = "Doc", std::optional<std::string> owner = "Editor") {
  WindowListEntry e;
  e.layer = 0;
  e.window_number = number;
  e.owner_pid = pid;
  e.bounds = bounds;
  e.title = std::move(title);
  e.owner_name = std::move(owner);
  return e;
}

TEST(CaptureWindows, KeepsOtherApplicationsNormalWindowsOfAtLeast24Points) {
  Fakes f;
  f.workspace->add_running({.bundle_id = "com.example.editor", .localized_name = "Editor", .process_id = 77});
  WindowListEntry not_a_window;
  not_a_window.is_description = false;
  auto menu_bar = window(2, 77, {0, 0, 1440, 24});
  menu_bar.layer = 25;
  auto no_layer = window(9, 77, {-10.5, 20.5, 99.5, 24.4}, "  ", "  ");
  no_layer.layer.reset();
  auto no_bounds = window(10, 77, {});
  no_bounds.bounds.reset();
  f.windows->set_windows(std::vector<WindowListEntry>{
      not_a_window,
      menu_bar,
      window(0, 77, {0, 0, 500, 500}),                               // numbered 0
      window(3, kOwnPid, {0, 0, 500, 500}),                          // this program
      window(4, 77, {0, 0, 23.4, 500}),                              // 23 points wide
      window(5, 77, {0, 0, 500, 23.49}),                             // 23 points high
      no_bounds,
      window(6, 77, {1.5, -2.5, 300, 200}, "  ", "Editor"),          // blank title: the owner's name
      window(7, std::nullopt, {0, 0, 100, 100}, "Float", "Helper"),  // unknown owner
      window(8, 99, {0, 0, 100, 100}, std::nullopt, std::nullopt),   // owner not running
      no_layer,                                                      // no layer reads as 0
  });
  auto listed = capture_windows(f.services());
  ASSERT_TRUE(listed) << listed.error().message();
  const platform::FocusedApp editor{"macOS", "com.example.editor", std::nullopt, "Editor", 77};
  const std::vector<DesktopCaptureWindow> expected{
      {"3", "CGWindowID:3", "Doc", {"macOS", std::nullopt, std::nullopt, "Editor", kOwnPid}, "macOS", 0, 0, 500, 500,
       false, true},  // this program's: flagged, never offered
      {"6", "CGWindowID:6", "Editor", editor, "macOS", 2, -3, 300, 200, false},
      {"7", "CGWindowID:7", "Float", {"macOS", std::nullopt, std::nullopt, "Helper", std::nullopt}, "macOS", 0, 0,
       100, 100, false},
      {"8", "CGWindowID:8", std::nullopt, {"macOS", std::nullopt, std::nullopt, "", 99}, "macOS", 0, 0, 100, 100,
       false},
      {"9", "CGWindowID:9", std::nullopt, editor, "macOS", -11, 21, 100, 24, false},
  };
  EXPECT_EQ(*listed, expected);
}

TEST(CaptureWindows, NoListIsThePermissionAndLinuxIsUnsupported) {
  Fakes f;
  f.windows->set_windows(std::unexpected(std::string("no list")));
  EXPECT_EQ(capture_windows(f.services()).error().message(),
            "Desktop capture unavailable for windows: the window manager gave no window list: no list");
  f.images->set_unsupported("Linux");
  const auto s = f.services();
  EXPECT_EQ(capture_windows(s).error().message(), "Desktop capture is unsupported on Linux");
  EXPECT_EQ(capture_region_frame(s, {0, 0, 10, 10}).error().message(), "Desktop capture is unsupported on Linux");
  EXPECT_EQ(capture_current_screen_png(s).error().message(), "Desktop capture is unsupported on Linux");
  EXPECT_EQ(set_clipboard_png(s, "png").error().message(), "Desktop capture is unsupported on Linux");
  EXPECT_EQ(system_capture_services().images->unsupported_platform(), "Linux");
}

TEST(CaptureRegionFrame, FramesFromTheImagesTheSystemGives) {
  struct Case {
    const char* name;
    std::optional<GeneratedImage> image;
    std::optional<std::string> error;
    std::optional<std::string> cause{};
  };
  const std::string source = "region:-5,10,100x50";
  const Case cases[] = {
      {"opaque at double density", GeneratedImage{.width = 200, .height = 100}, std::nullopt},
      {"premultiplied alpha", GeneratedImage{.width = 200, .height = 100, .fill = Fill::Premultiplied}, std::nullopt},
      {"no image", std::nullopt,
       "Desktop capture unavailable for " + source + ": the screen capture returned no region image"},
      {"no image, the service saying why", std::nullopt,
       "Desktop capture unavailable for " + source + ": no region image: the user cancelled the screenshot",
       "the user cancelled the screenshot"},
      {"empty", GeneratedImage{.width = 0, .height = 100},
       "Desktop capture unavailable for " + source + ": the screen capture returned an empty image"},
      {"fully transparent", GeneratedImage{.width = 20, .height = 10, .fill = Fill::Transparent},
       "Desktop capture unavailable for " + source + ": the captured image was fully transparent"},
      {"no bitmap context", GeneratedImage{.width = 20, .height = 10, .draw_error = "create capture bitmap context"},
       "Desktop capture unavailable for " + source + ": create capture bitmap context"},
      {"2^62 pixels", GeneratedImage{.width = std::uint64_t{1} << 31, .height = std::uint64_t{1} << 31},
       "Invalid desktop capture image buffer: 2147483648x2147483648, 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.images->set_region_image(c.image);
    f.images->set_failure_cause(c.cause);
    auto frame = capture_region_frame(f.services(), {-5, 10, 100, 50});
    ASSERT_EQ(f.images->region_requests(), (std::vector<platform::CaptureRect>{{-5, 10, 100, 50}}));
    if (c.error) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->source, source);
    EXPECT_EQ(frame->width, c.image->width);
    EXPECT_EQ(frame->height, c.image->height);
    EXPECT_TRUE(frame->rgba == platform::fake::generated_rgba(*c.image));
  }
  Fakes f;
  EXPECT_EQ(capture_region_frame(f.services(), {0, 0, 0, 10}).error().message(),
            "Invalid desktop capture selection: region bounds are empty");
  EXPECT_TRUE(f.images->region_requests().empty());
}

TEST(CaptureCurrentScreen, EncodesTheMainDisplayOrNamesThePermission) {
  Fakes f;
  const GeneratedImage screen{.width = 64, .height = 40, .fill = Fill::Premultiplied};
  f.images->set_display_image(screen);
  auto png = capture_current_screen_png(f.services());
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->source, "screen:current");
  EXPECT_EQ(png->width, 64u);
  EXPECT_EQ(png->height, 40u);
  expect_png(png->png, 64, 40, platform::fake::generated_rgba(screen));

  f.images->set_display_image(std::nullopt);
  f.images->set_failure_cause("the desktop portal refused the screenshot: the desktop ended the request");
  EXPECT_EQ(capture_current_screen_png(f.services()).error().message(),
            "Desktop capture unavailable for screen:current: no display image: the desktop portal refused the "
            "screenshot: the desktop ended the request");
  f.images->set_display_image(GeneratedImage{.width = 8, .height = 8, .fill = Fill::Transparent});
  EXPECT_EQ(capture_current_screen_png(f.services()).error().message(),
            "Desktop capture unavailable for screen:current: the captured image was fully transparent");
}

TEST(SetClipboardPng, ReplacesTheClipboardWithOnePngItem) {
  Fakes f;
  f.clipboard->set_content(platform::ClipboardContent::of_text("before"));
  ASSERT_TRUE(set_clipboard_png(f.services(), "\x89PNG-bytes"));
  EXPECT_EQ(f.clipboard->content(),
            (platform::ClipboardContent{{platform::ClipboardItem{"image/png", "\x89PNG-bytes"}}}));
  f.clipboard->fail_restore("pasteboard refused");
  EXPECT_EQ(set_clipboard_png(f.services(), "png").error().message(),
            "Set desktop capture clipboard image: set system clipboard PNG");
}

TEST(EncodeRgbaPng, ChecksTheBufferAndReportsEncoderFailures) {
  const auto frame = frame_of(5, 3, Fill::Premultiplied);
  auto png = encode_rgba_png(5, 3, frame.rgba);
  ASSERT_TRUE(png) << png.error().message();
  expect_png(*png, 5, 3, frame.rgba);

  const std::span<const std::uint8_t> short_by_one(frame.rgba.data(), frame.rgba.size() - 1);
  EXPECT_EQ(encode_rgba_png(5, 3, short_by_one).error().message(), "Invalid desktop capture image buffer: 5x3, 59 bytes");
  EXPECT_EQ(encode_rgba_png(0, 3, {}).error().message(), "Invalid desktop capture image buffer: 0x3, 0 bytes");
  // libpng refuses rows wider than its limit of a million pixels in the header.
  const std::vector<std::uint8_t> wide(std::size_t{2'000'000} * 4, 255);
  auto refused = encode_rgba_png(2'000'000, 1, wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DesktopCaptureError::Kind::Encode);
  EXPECT_TRUE(refused.error().message().starts_with("Encode desktop capture image: ")) << refused.error().message();
}

// The rows [top, bottom) and columns [left, right) of a frame, tightly packed.
std::vector<std::uint8_t> pixels_of(const DesktopCaptureFrame& f, std::uint32_t left, std::uint32_t top,
                                    std::uint32_t right, std::uint32_t bottom) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = top; y < bottom; ++y) {
    const auto* row = f.rgba.data() + (static_cast<std::size_t>(y) * f.width + left) * 4;
    out.insert(out.end(), row, row + (right - left) * 4);
  }
  return out;
}

TEST(CropCaptureFrame, RoundsOutwardsAndChecksBoundsAndBuffer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::uint32_t width, height;
    NormalizedCaptureBounds bounds;
    std::uint32_t left, top, right, bottom;  // the pixels kept
    const char* error;
  };
  const Case cases[] = {
      {"whole frame", 8, 6, {0, 0, 1, 1}, 0, 0, 8, 6, nullptr},
      {"a quarter", 8, 6, {0.5, 0.5, 0.5, 0.5}, 4, 3, 8, 6, nullptr},
      {"width 0.0001 on 100 pixels", 100, 4, {0.5, 0, 0.0001, 1}, 50, 0, 51, 4, nullptr},
      {"fractions rounded outwards", 10, 10, {0.15, 0.25, 0.5, 0.5}, 1, 2, 7, 8, nullptr},
      // A window's own rectangle as fractions of the display: each edge's product is a
      // hair off its pixel, and the crop is the window's pixels without a neighbour's.
      {"whole pixels but for the division", 640, 480, {83.0 / 640, 2.0 / 480, 24.0 / 640, 100.0 / 480}, 83, 2, 107,
       102, nullptr},
      {"a hundred-millionth of a pixel past an edge", 100, 4, {0.5, 0, 0.1 + 1e-8 / 100, 1}, 50, 0, 60, 4, nullptr},
      {"a thousandth of a pixel past an edge", 100, 4, {0.5, 0, 0.1 + 1e-3 / 100, 1}, 50, 0, 61, 4, nullptr},
      {"out of bounds", 8, 6, {0.6, 0, 0.5, 1}, 0, 0, 0, 0,
       "Invalid desktop capture selection: bounds must stay within the frozen image"},
      {"negative origin", 8, 6, {-0.1, 0, 0.5, 1}, 0, 0, 0, 0,
       "Invalid desktop capture selection: bounds must stay within the frozen image"},
      {"not a number", 8, 6, {nan, 0, 0.5, 0.5}, 0, 0, 0, 0, "Invalid desktop capture selection: bounds must be finite"},
      {"infinite", 8, 6, {0, 0, inf, 0.5}, 0, 0, 0, 0, "Invalid desktop capture selection: bounds must be finite"},
      {"zero width", 8, 6, {0, 0, 0, 0.5}, 0, 0, 0, 0,
       "Invalid desktop capture selection: bounds must have positive width and height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = frame_of(c.width, c.height, Fill::Premultiplied);
    auto crop = capture_image::crop_capture_frame(frame, c.bounds);
    if (c.error != nullptr) {
      ASSERT_FALSE(crop);
      EXPECT_EQ(crop.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(crop) << crop.error().message();
    EXPECT_EQ(crop->source, "region:0,0,1x1:crop");
    EXPECT_EQ(crop->width, c.right - c.left);
    EXPECT_EQ(crop->height, c.bottom - c.top);
    expect_png(crop->png, c.right - c.left, c.bottom - c.top, pixels_of(frame, c.left, c.top, c.right, c.bottom));
  }
  auto short_frame = frame_of(8, 6);
  short_frame.rgba.pop_back();
  EXPECT_EQ(capture_image::crop_capture_frame(short_frame, {0, 0, 1, 1}).error().message(),
            "Invalid desktop capture image buffer: 8x6, 191 bytes");
  // The bounds are checked before the buffer.
  EXPECT_EQ(capture_image::crop_capture_frame(short_frame, {0, 0, 2, 1}).error().text,
            "bounds must stay within the frozen image");
}

TEST(PreviewCaptureFramePng, ScalesDownByNearestNeighbourAndNeverUp) {
  struct Case {
    const char* name;
    std::uint32_t width, height, max_width, max_height;
    std::uint32_t preview_width, preview_height;
  };
  const Case cases[] = {
      {"3840 x 2400 within 1920 x 1200", 3840, 2400, 1920, 1200, 1920, 1200},
      {"1000 x 500 unchanged", 1000, 500, 1920, 1200, 1000, 500},
      {"10000 x 1 within 100 x 100", 10000, 1, 100, 100, 100, 1},
      {"a side never below one pixel", 1000, 2, 100, 100, 100, 1},
      {"uneven scale", 7, 5, 3, 3, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = frame_of(c.width, c.height, Fill::Premultiplied);
    auto preview = capture_image::preview_capture_frame_png(frame, c.max_width, c.max_height);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->source, "region:0,0,1x1:preview");
    EXPECT_EQ(preview->width, c.preview_width);
    EXPECT_EQ(preview->height, c.preview_height);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t r = 0; r < c.preview_height; ++r) {
      for (std::uint32_t col = 0; col < c.preview_width; ++col) {
        const std::uint64_t sx = std::uint64_t{c.width} * col / c.preview_width;
        const std::uint64_t sy = std::uint64_t{c.height} * r / c.preview_height;
        const auto* p = frame.rgba.data() + (sy * c.width + sx) * 4;
        expected.insert(expected.end(), p, p + 4);
      }
    }
    if (c.preview_width == c.width && c.preview_height == c.height) {
      EXPECT_TRUE(expected == frame.rgba);
    }
    expect_png(preview->png, c.preview_width, c.preview_height, expected);
  }
  const auto frame = frame_of(4, 4);
  EXPECT_EQ(capture_image::preview_capture_frame_png(frame, 0, 10).error().message(),
            "Invalid desktop capture selection: preview bounds must be non-empty");
  auto short_frame = frame_of(4, 4);
  short_frame.rgba.pop_back();
  EXPECT_EQ(capture_image::preview_capture_frame_png(short_frame, 0, 10).error().message(),
            "Invalid desktop capture image buffer: 4x4, 63 bytes");
}

}  // namespace
}  // namespace murmex_desktop::capture
