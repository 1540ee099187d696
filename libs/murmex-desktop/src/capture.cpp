// The window list for capture, region and display capture into raw RGBA frames, PNG
// encoding with libpng and the PNG clipboard item.
#include "murmex_desktop/capture.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/text.h"
#include "murmex_desktop/focus.h"
#include "platform/capture_images.h"
#include "platform/clipboard.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace murmex_desktop::capture {

using Kind = DesktopCaptureError::Kind;

std::string DesktopCaptureError::message() const {
  switch (kind) {
    case Kind::Unsupported: return "Desktop capture is unsupported on " + text;
    case Kind::InvalidWindowId: return "Invalid desktop capture window id: " + text;
    case Kind::WindowNotFound: return "Desktop capture window was not found: " + text;
    case Kind::WindowMinimized: return "Desktop capture window is minimized: " + text;
    case Kind::PermissionDenied: return "Desktop capture permission denied: " + text;
    case Kind::Unavailable: return "Desktop capture unavailable for " + source + ": " + text;
    case Kind::InvalidSelection: return "Invalid desktop capture selection: " + text;
    case Kind::InvalidImageBuffer:
      return "Invalid desktop capture image buffer: " + std::to_string(width) + "x" + std::to_string(height) + ", " +
             std::to_string(byte_count) + " bytes";
    case Kind::Encode: return "Encode desktop capture image: " + text;
    case Kind::SetClipboard: return "Set desktop capture clipboard image: " + text;
  }
  return text;
}

namespace errors {
DesktopCaptureError unsupported(std::string platform_name) {
  return {.kind = Kind::Unsupported, .text = std::move(platform_name)};
}
DesktopCaptureError permission_denied(std::string reason) {
  return {.kind = Kind::PermissionDenied, .text = std::move(reason)};
}
DesktopCaptureError unavailable(std::string source, std::string reason) {
  return {.kind = Kind::Unavailable, .text = std::move(reason), .source = std::move(source)};
}
DesktopCaptureError invalid_selection(std::string reason) {
  return {.kind = Kind::InvalidSelection, .text = std::move(reason)};
}
DesktopCaptureError invalid_image_buffer(std::uint64_t byte_count, std::uint64_t width, std::uint64_t height) {
  return {.kind = Kind::InvalidImageBuffer, .byte_count = byte_count, .width = width, .height = height};
}
DesktopCaptureError encode(std::string reason) { return {.kind = Kind::Encode, .text = std::move(reason)}; }
DesktopCaptureError set_clipboard(std::string reason) {
  return {.kind = Kind::SetClipboard, .text = std::move(reason)};
}
}  // namespace errors

namespace {

constexpr std::uint64_t kPixelLimit = std::uint64_t{1} << 62;
constexpr std::uint32_t kMinWindowSide = 24;
constexpr std::string_view kCapturePlatform = "macOS";
constexpr std::string_view kScreenSource = "screen:current";

std::unexpected<DesktopCaptureError> fail(DesktopCaptureError e) { return std::unexpected(std::move(e)); }

std::optional<DesktopCaptureError> unsupported_here(const CaptureServices& s) {
  if (auto name = s.images->unsupported_platform()) return errors::unsupported(*name);
  return std::nullopt;
}

// Rounds half away from zero and saturates, as a float-to-integer cast does (NaN is 0).
template <class Int>
Int round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v || base::text::is_blank(*v)) return std::nullopt;
  return v;
}

platform::FocusedApp owner_app(const CaptureServices& s, std::optional<std::int32_t> pid,
                               const std::optional<std::string>& owner_name) {
  if (pid) {
    auto running = s.workspace->running_application(*pid);
    if (running && *running) return focus::from_running_application(**running);
  }
  platform::FocusedApp app{.platform_name = std::string(kCapturePlatform), .display_name = owner_name.value_or("")};
  if (pid && *pid > 0) app.process_id = static_cast<std::uint32_t>(*pid);
  return app;
}

// The texts of a capture that gave nothing: the window server's own words on macOS; on
// Linux what failed there (the portal's refusal or the user's cancel, the X server's
// empty answer) with the cause the capture service gave.
#if defined(__APPLE__)
constexpr std::string_view kEmptyImage = "CoreGraphics returned an empty image";
constexpr std::string_view kTransparentImage = "captured image was fully transparent; check Screen Recording permission";
std::string no_image(const platform::CaptureImages&, std::string_view what) {
  return "CoreGraphics returned no " + std::string(what) + "; check Screen Recording permission";
}
#else
constexpr std::string_view kEmptyImage = "the screen capture returned an empty image";
constexpr std::string_view kTransparentImage = "the captured image was fully transparent";
std::string no_image(const platform::CaptureImages& images, std::string_view what) {
  if (auto cause = images.failure_cause()) return "no " + std::string(what) + ": " + *cause;
  return "the screen capture returned no " + std::string(what);
}
#endif

bool has_visible_pixel(const std::vector<std::uint8_t>& rgba) {
  const std::uint8_t* p = rgba.data();
  const std::size_t n = rgba.size();
  for (std::size_t i = 3; i < n; i += 4) {
    if (p[i] != 0) return true;
  }
  return false;
}

CaptureResult<DesktopCaptureFrame> image_as_frame(std::string source, platform::CaptureImage& image) {
  const std::uint64_t width = image.width();
  const std::uint64_t height = image.height();
  if (width == 0 || height == 0) return fail(errors::unavailable(std::move(source), std::string(kEmptyImage)));
  // A side that does not fit a frame's 32 bits is refused like an oversized product.
  const std::uint64_t max_side = std::numeric_limits<std::uint32_t>::max();
  if (width > max_side || height > max_side || width * height >= kPixelLimit) {
    return fail(errors::invalid_image_buffer(0, width, height));
  }
  DesktopCaptureFrame frame{.source = std::move(source),
                            .rgba = std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0),
                            .width = static_cast<std::uint32_t>(width),
                            .height = static_cast<std::uint32_t>(height)};
  if (auto drawn = image.draw_rgba(frame.rgba); !drawn) {
    return fail(errors::unavailable(std::move(frame.source), drawn.error()));
  }
  if (!has_visible_pixel(frame.rgba)) {
    return fail(errors::unavailable(std::move(frame.source), std::string(kTransparentImage)));
  }
  return frame;
}

// ---- PNG writing ----

// zlib level 1 with the Sub filter: the user waits for the capture, and the adaptive
// filter search took about three times as long on a synthetic 3840 x 2400 screen (for a
// file 2.5 times smaller; docs/decisions/murmex-desktop.md).
constexpr int kPngCompressionLevel = 1;
constexpr int kPngFilters = PNG_FILTER_SUB;

struct PngWriter {
  std::string* out = nullptr;
  char message[256] = {};
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
  std::snprintf(writer->message, sizeof writer->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
void png_on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    writer->out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}
void png_on_flush(png_structp) {}

// Plain C state only between setjmp and the end: nothing here needs unwinding.
bool write_png(PngWriter& writer, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_on_error, png_on_warning);
  if (png == nullptr) {
    std::snprintf(writer.message, sizeof writer.message, "create PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(writer.message, sizeof writer.message, "create PNG header");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &writer, png_on_write, png_on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kPngCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngFilters);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, const_cast<png_bytep>(rgba + static_cast<std::size_t>(row) * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

CaptureResult<void> check_frame_buffer(std::uint64_t width, std::uint64_t height, std::uint64_t byte_count) {
  if (width == 0 || height == 0 || width * height >= kPixelLimit || byte_count != width * height * 4) {
    return fail(errors::invalid_image_buffer(byte_count, width, height));
  }
  return {};
}

CaptureServices system_capture_services() {
  return CaptureServices{.windows = platform::system_window_list(),
                         .workspace = platform::system_workspace(),
                         .images = platform::system_capture_images(),
                         .clipboard = platform::system_clipboard()};
}

CaptureResult<std::vector<DesktopCaptureWindow>> capture_windows(const CaptureServices& s) {
  if (auto e = unsupported_here(s)) return fail(std::move(*e));
  auto listed = s.windows->on_screen_windows();
  if (!listed) {
#if defined(__APPLE__)
    return fail(errors::permission_denied("CoreGraphics returned no window list; check Screen Recording permission"));
#else
    return fail(errors::unavailable("windows", "the window manager gave no window list: " + listed.error()));
#endif
  }
  const std::int32_t own_pid = s.workspace->current_process_id();
  std::vector<DesktopCaptureWindow> windows;
  for (const auto& entry : *listed) {
    if (!entry.is_description) continue;
    if (entry.layer && *entry.layer != 0) continue;
    if (!entry.window_number || *entry.window_number < 1) continue;
    if (!entry.bounds) continue;
    const auto width = round_saturating<std::uint32_t>(entry.bounds->width);
    const auto height = round_saturating<std::uint32_t>(entry.bounds->height);
    if (width < kMinWindowSide || height < kMinWindowSide) continue;
    const auto owner_name = non_blank(entry.owner_name);
    auto title = non_blank(entry.title);
    if (!title) title = owner_name;
    const std::string number = std::to_string(*entry.window_number);
    windows.push_back(DesktopCaptureWindow{.id = number,
                                           .native_id = "CGWindowID:" + number,
                                           .title = std::move(title),
                                           .app = owner_app(s, entry.owner_pid, owner_name),
                                           .platform = std::string(kCapturePlatform),
                                           .x = round_saturating<std::int32_t>(entry.bounds->x),
                                           .y = round_saturating<std::int32_t>(entry.bounds->y),
                                           .width = width,
                                           .height = height,
                                           .excluded = entry.owner_pid && *entry.owner_pid == own_pid});
  }
  return windows;
}

CaptureResult<DesktopCaptureFrame> capture_region_frame(const CaptureServices& s, const DesktopCaptureRegion& region) {
  if (region.width == 0 || region.height == 0) return fail(errors::invalid_selection("region bounds are empty"));
  if (auto e = unsupported_here(s)) return fail(std::move(*e));
  std::string source = "region:" + std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                       std::to_string(region.width) + "x" + std::to_string(region.height);
  auto image = s.images->region_image({region.x, region.y, region.width, region.height});
  if (!image) {
    return fail(errors::unavailable(std::move(source), no_image(*s.images, "region image")));
  }
  return image_as_frame(std::move(source), *image);
}

CaptureResult<DesktopCapturePng> capture_current_screen_png(const CaptureServices& s) {
  if (auto e = unsupported_here(s)) return fail(std::move(*e));
  auto image = s.images->main_display_image();
  if (!image) {
    return fail(errors::unavailable(std::string(kScreenSource), no_image(*s.images, "display image")));
  }
  auto frame = image_as_frame(std::string(kScreenSource), *image);
  if (!frame) return fail(std::move(frame.error()));
  auto png = encode_rgba_png(frame->width, frame->height, frame->rgba);
  if (!png) return fail(std::move(png.error()));
  return DesktopCapturePng{.source = std::move(frame->source), .png = std::move(*png), .width = frame->width,
                           .height = frame->height};
}

CaptureResult<void> set_clipboard_png(const CaptureServices& s, std::string_view png) {
  if (auto e = unsupported_here(s)) return fail(std::move(*e));
  platform::ClipboardContent content{{platform::ClipboardItem{"image/png", std::string(png)}}};
  if (auto written = s.clipboard->restore(content); !written) {
    return fail(errors::set_clipboard("set system clipboard PNG"));
  }
  return {};
}

CaptureResult<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) {
  if (auto ok = check_frame_buffer(width, height, rgba.size()); !ok) return fail(std::move(ok.error()));
  std::string out;
  // Flat screen content usually compresses to well under a tenth of the raw size.
  out.reserve(rgba.size() / 8 + 1024);
  PngWriter writer{.out = &out};
  if (!write_png(writer, width, height, rgba.data())) return fail(errors::encode(writer.message));
  return out;
}

}  // namespace murmex_desktop::capture
