// Selection check, crop and nearest-neighbour preview of a frozen frame.
#include "murmex_desktop/capture_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace murmex_desktop::capture_image {

namespace {

using capture::DesktopCaptureError;
namespace errors = capture::errors;

std::unexpected<DesktopCaptureError> image_failure(DesktopCaptureError e) { return std::unexpected(std::move(e)); }

// floor/ceil of a fraction of a side, saturated into [0, side].
std::uint32_t edge(double value, std::uint32_t side) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(side)) return side;
  return static_cast<std::uint32_t>(value);
}

// The pixel edge `fraction` of a side of `side` pixels names. A fraction that is a whole
// pixel but for the rounding of its division (83 / 640 + 24 / 640 gives 107.00000000000001
// pixels) is that pixel, so the outward rounding does not take in the next row or column.
double pixel_edge(double fraction, std::uint32_t side) {
  const double at = fraction * side;
  const double whole = std::round(at);
  return std::abs(at - whole) < 1e-6 ? whole : at;
}

CaptureResult<DesktopCapturePng> encoded(std::string source, std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) {
  auto png = capture::encode_rgba_png(width, height, rgba);
  if (!png) return image_failure(std::move(png.error()));
  return DesktopCapturePng{.source = std::move(source), .png = std::move(*png), .width = width, .height = height};
}

}  // namespace

CaptureResult<NormalizedCaptureBounds> validate(const NormalizedCaptureBounds& b) {
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) {
    return image_failure(errors::invalid_selection("bounds must be finite"));
  }
  if (!(b.width > 0) || !(b.height > 0)) {
    return image_failure(errors::invalid_selection("bounds must have positive width and height"));
  }
  if (b.x < 0 || b.y < 0 || b.x + b.width > 1 || b.y + b.height > 1) {
    return image_failure(errors::invalid_selection("bounds must stay within the frozen image"));
  }
  return b;
}

CaptureResult<DesktopCapturePng> crop_capture_frame(const DesktopCaptureFrame& frame,
                                                    const NormalizedCaptureBounds& bounds) {
  auto valid = validate(bounds);
  if (!valid) return image_failure(std::move(valid.error()));
  if (auto ok = capture::check_frame_buffer(frame.width, frame.height, frame.rgba.size()); !ok) {
    return image_failure(std::move(ok.error()));
  }
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  const std::uint32_t left = edge(std::floor(pixel_edge(bounds.x, w)), w);
  const std::uint32_t right = std::min(edge(std::ceil(pixel_edge(bounds.x + bounds.width, w)), w), w);
  const std::uint32_t top = edge(std::floor(pixel_edge(bounds.y, h)), h);
  const std::uint32_t bottom = std::min(edge(std::ceil(pixel_edge(bounds.y + bounds.height, h)), h), h);
  if (!(left < right) || !(top < bottom)) return image_failure(errors::invalid_selection("selection rounds to an empty image"));

  const std::uint32_t out_w = right - left;
  const std::uint32_t out_h = bottom - top;
  const std::size_t row_bytes = static_cast<std::size_t>(out_w) * 4;
  std::vector<std::uint8_t> out(row_bytes * out_h);
  for (std::uint32_t row = top; row < bottom; ++row) {
    const std::size_t from = (static_cast<std::size_t>(row) * w + left) * 4;
    std::memcpy(out.data() + static_cast<std::size_t>(row - top) * row_bytes, frame.rgba.data() + from, row_bytes);
  }
  return encoded(frame.source + ":crop", out_w, out_h, out);
}

CaptureResult<DesktopCapturePng> preview_capture_frame_png(const DesktopCaptureFrame& frame, std::uint32_t max_width,
                                                           std::uint32_t max_height) {
  if (auto ok = capture::check_frame_buffer(frame.width, frame.height, frame.rgba.size()); !ok) {
    return image_failure(std::move(ok.error()));
  }
  if (max_width == 0 || max_height == 0) return image_failure(errors::invalid_selection("preview bounds must be non-empty"));
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  const double scale = std::min({static_cast<double>(max_width) / w, static_cast<double>(max_height) / h, 1.0});
  const auto side = [&](std::uint32_t full) {
    const double scaled = std::round(scale * full);  // half away from zero
    return std::max<std::uint32_t>(1, scaled >= full ? full : static_cast<std::uint32_t>(scaled));
  };
  const std::uint32_t pw = side(w);
  const std::uint32_t ph = side(h);
  std::string source = frame.source + ":preview";
  if (pw == w && ph == h) return encoded(std::move(source), w, h, frame.rgba);

  // Source column of every output column, computed once: floor(W × c / PW) in integers.
  std::vector<std::uint32_t> columns(pw);
  for (std::uint32_t c = 0; c < pw; ++c) {
    columns[c] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * c / pw);
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pw) * ph * 4);
  std::uint8_t* dst = out.data();
  const std::uint8_t* src = frame.rgba.data();
  for (std::uint32_t r = 0; r < ph; ++r) {
    const auto source_row = static_cast<std::uint64_t>(h) * r / ph;
    const std::uint8_t* row = src + static_cast<std::size_t>(source_row) * w * 4;
    for (std::uint32_t c = 0; c < pw; ++c, dst += 4) std::memcpy(dst, row + static_cast<std::size_t>(columns[c]) * 4, 4);
  }
  return encoded(std::move(source), pw, ph, out);
}

}  // namespace murmex_desktop::capture_image
