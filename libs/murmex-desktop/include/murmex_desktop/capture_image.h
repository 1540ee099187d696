// Work on a frozen frame without capturing again: the selection check, the crop of a
// selection at full resolution and the reduced preview, each encoded as PNG.
#pragma once

#include <cstdint>

#include "murmex_desktop/capture.h"

namespace murmex_desktop::capture_image {

using capture::CaptureResult;
using capture::DesktopCaptureFrame;
using capture::DesktopCapturePng;

// A selection in fractions of a frame's size (0 the left or top edge, 1 the right or bottom).
struct NormalizedCaptureBounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const NormalizedCaptureBounds&, const NormalizedCaptureBounds&) = default;
};

// The bounds when they are finite, positive in size and inside [0, 1] (1 included).
[[nodiscard]] CaptureResult<NormalizedCaptureBounds> validate(const NormalizedCaptureBounds& bounds);
// The selected pixels (edges rounded outwards) as PNG, source "{frame source}:crop".
[[nodiscard]] CaptureResult<DesktopCapturePng> crop_capture_frame(const DesktopCaptureFrame& frame,
                                                                  const NormalizedCaptureBounds& bounds);
// The frame scaled down (never up) to fit max_width × max_height, nearest neighbour, as
// PNG, source "{frame source}:preview"; at its own size the bytes are encoded unchanged.
[[nodiscard]] CaptureResult<DesktopCapturePng> preview_capture_frame_png(const DesktopCaptureFrame& frame,
                                                                         std::uint32_t max_width,
                                                                         std::uint32_t max_height);

}  // namespace murmex_desktop::capture_image
