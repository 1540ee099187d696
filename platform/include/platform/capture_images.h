// Screen capture images: the on-screen windows' image of a screen region at the best
// resolution and the main display's image, each drawn into an R, G, B, A buffer with
// colour premultiplied by alpha.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

// A rectangle in global display points.
struct CaptureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// One image the system captured. Its size is in pixels (above the region's size in points
// on high-density displays).
class CaptureImage {
 public:
  virtual ~CaptureImage() = default;
  [[nodiscard]] virtual std::uint64_t width() const = 0;
  [[nodiscard]] virtual std::uint64_t height() const = 0;
  // Draws the whole image into `rgba`: exactly width × height × 4 zero-filled bytes, rows
  // top to bottom, each pixel R, G, B, A with colour premultiplied by alpha. An error is
  // the drawing step that failed ("create device RGB color space", "create capture bitmap
  // context").
  [[nodiscard]] virtual base::Status draw_rgba(std::span<std::uint8_t> rgba) = 0;
};

// Synchronous and thread-safe; the capture needs the Screen Recording permission, and
// without it the system gives no image, an empty one or a fully transparent one.
class CaptureImages {
 public:
  virtual ~CaptureImages() = default;
  // The platform's name where this machine cannot capture the screen ("Linux"), none where
  // it can. Where it cannot, the captures below give no image.
  [[nodiscard]] virtual std::optional<std::string> unsupported_platform() const = 0;
  // The on-screen windows inside `rect`; null when the system gives no image.
  [[nodiscard]] virtual std::unique_ptr<CaptureImage> region_image(const CaptureRect& rect) = 0;
  // The main display; null when the system gives no image.
  [[nodiscard]] virtual std::unique_ptr<CaptureImage> main_display_image() = 0;
  // Why the latest capture gave no image, where the system said ("the user cancelled the
  // screenshot", "the desktop portal refused the screenshot: ..."); none when it did not.
  [[nodiscard]] virtual std::optional<std::string> failure_cause() const { return std::nullopt; }
};

// This machine's screen capture: none on Linux (unsupported_platform answers "Linux").
[[nodiscard]] std::shared_ptr<CaptureImages> system_capture_images();

}  // namespace platform
