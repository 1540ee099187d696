// Screen and window capture: the windows a user can pick, a frozen screen region as raw
// RGBA, the main display as PNG, PNG encoding and a PNG onto the clipboard. Every
// operation is synchronous (callers run them on blocking workers) and keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop_focus.h"

namespace platform {
class CaptureImages;
class Clipboard;
class WindowList;
class Workspace;
}  // namespace platform

namespace murmex_desktop::capture {

// One window offered for capture.
struct DesktopCaptureWindow {
  std::string id;         // the window number in decimal
  std::string native_id;  // "CGWindowID:{number}"
  std::optional<std::string> title{};
  platform::FocusedApp app{};
  std::string platform = "macOS";
  std::int32_t x = 0, y = 0;             // top-left, global display points
  std::uint32_t width = 0, height = 0;   // points
  bool minimized = false;                // always false in this listing
  bool excluded = false;                 // a window of this program: never offered as a target
  friend bool operator==(const DesktopCaptureWindow&, const DesktopCaptureWindow&) = default;
};

// A region in global display points.
struct DesktopCaptureRegion {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// A frozen image: exactly width × height × 4 bytes, rows top to bottom, R, G, B, A with
// colour premultiplied by alpha.
struct DesktopCaptureFrame {
  std::string source;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// An encoded capture: the PNG file bytes and the encoded image's size in pixels.
struct DesktopCapturePng {
  std::string source;
  std::string png;
  std::uint32_t width = 0, height = 0;
};

// A capture failure; `message()` is its display text.
struct DesktopCaptureError {
  enum class Kind {
    Unsupported,         // text: the platform name
    InvalidWindowId,     // text: the id
    WindowNotFound,      // text: the id
    WindowMinimized,     // text: the id
    PermissionDenied,    // text: the reason
    Unavailable,         // source, text: the reason
    InvalidSelection,    // text: the reason
    InvalidImageBuffer,  // byte_count, width, height
    Encode,              // text: the encoder's reason
    SetClipboard,        // text: the reason
  };
  Kind kind = Kind::Unsupported;
  std::string text{};
  std::string source{};
  std::uint64_t byte_count = 0, width = 0, height = 0;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const DesktopCaptureError&, const DesktopCaptureError&) = default;
};
template <class T>
using CaptureResult = std::expected<T, DesktopCaptureError>;

namespace errors {
[[nodiscard]] DesktopCaptureError unsupported(std::string platform_name);
[[nodiscard]] DesktopCaptureError permission_denied(std::string reason);
[[nodiscard]] DesktopCaptureError unavailable(std::string source, std::string reason);
[[nodiscard]] DesktopCaptureError invalid_selection(std::string reason);
[[nodiscard]] DesktopCaptureError invalid_image_buffer(std::uint64_t byte_count, std::uint64_t width,
                                                       std::uint64_t height);
[[nodiscard]] DesktopCaptureError encode(std::string reason);
[[nodiscard]] DesktopCaptureError set_clipboard(std::string reason);
}  // namespace errors

// The platform families capture works over; every member must be set.
struct CaptureServices {
  std::shared_ptr<platform::WindowList> windows;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<platform::CaptureImages> images;
  std::shared_ptr<platform::Clipboard> clipboard;
};
// This machine's families (Linux cannot capture: Unsupported "Linux").
[[nodiscard]] CaptureServices system_capture_services();

// The on-screen windows on the normal layer, at least 24 × 24 points, front to back;
// this program's own are flagged as excluded. PermissionDenied when the window server gives no list.
[[nodiscard]] CaptureResult<std::vector<DesktopCaptureWindow>> capture_windows(const CaptureServices& services);
// The on-screen windows inside the region at the best resolution (the frame's size is the
// image's pixel size). InvalidSelection for an empty region.
[[nodiscard]] CaptureResult<DesktopCaptureFrame> capture_region_frame(const CaptureServices& services,
                                                                      const DesktopCaptureRegion& region);
// The main display as PNG ("screen:current").
[[nodiscard]] CaptureResult<DesktopCapturePng> capture_current_screen_png(const CaptureServices& services);
// Replaces the clipboard's content with the PNG.
[[nodiscard]] CaptureResult<void> set_clipboard_png(const CaptureServices& services, std::string_view png);

// An 8-bit RGBA PNG of the bytes as given; InvalidImageBuffer unless both sides are
// non-zero, width × height is below 2^62 and the bytes are exactly width × height × 4.
[[nodiscard]] CaptureResult<std::string> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba);

// The buffer check every frame operation makes before touching a pixel.
[[nodiscard]] CaptureResult<void> check_frame_buffer(std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t byte_count);

}  // namespace murmex_desktop::capture
