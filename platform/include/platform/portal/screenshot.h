// Screen capture through the desktop portal's Screenshot interface, for Wayland desktops
// where no client may read the screen: a non-interactive screenshot of the whole
// desktop, the file the desktop wrote read (a PNG) and removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/capture_images.h"

namespace platform::portal {

struct ScreenshotOptions {
  // The whole exchange, a first-time access dialog included.
  std::chrono::milliseconds bound{10000};
  // The file is read up to this many bytes, and an image decoded up to this many
  // pixels a side; a larger one gives no image.
  std::size_t file_byte_bound = std::size_t{256} << 20;
  std::uint32_t side_bound = 16384;
  // The desktop lets the user choose what to capture (an area, a window) in its own
  // dialog: the image is the choice. The bound then counts the user's time too.
  bool interactive = false;
};

// Captures give no image when the desktop refuses, does not answer within the bound,
// writes no PNG or one past the bounds; a file that is not a PNG is left where it is.
// The region capture crops the desktop's screenshot (its pixels as points).
// Errors: no session bus or portal; a portal without the interface ("screen capture:
// the desktop portal offers no Screenshot interface on this desktop").
[[nodiscard]] base::Result<std::shared_ptr<CaptureImages>> open_screenshots(ScreenshotOptions options);

}  // namespace platform::portal
