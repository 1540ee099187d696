// A frozen 3840 x 2400 frame of screen-like content (flat areas, text-like rows, a
// gradient): crop a quarter, preview within 1920 x 1200, encode the whole frame as PNG.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "murmex_desktop/capture.h"
#include "murmex_desktop/capture_image.h"

namespace {

using murmex_desktop::capture::DesktopCaptureFrame;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2400;

// Windows of flat colour, rows of "text" (short dark runs) and a gradient band.
const DesktopCaptureFrame& screen_frame() {
  static const DesktopCaptureFrame frame = [] {
    DesktopCaptureFrame f{.source = "region:0,0,1920x1200", .rgba = {}, .width = kWidth, .height = kHeight};
    f.rgba.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        std::uint8_t r = 236, g = 238, b = 241;  // window background
        if (y < 56) {
          r = g = b = 40;  // title bar
        } else if (x > 2600) {
          r = static_cast<std::uint8_t>(x / 16);  // gradient panel
          g = static_cast<std::uint8_t>(y / 10);
          b = 180;
        } else if ((y / 24) % 2 == 0 && ((x * 7 + y / 24 * 13) % 23) < 9) {
          r = g = b = 30;  // glyph strokes
        }
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
      }
    }
    return f;
  }();
  return frame;
}

void BM_CropQuarter(benchmark::State& state) {
  const auto& frame = screen_frame();
  for (auto _ : state) {
    auto crop = murmex_desktop::capture_image::crop_capture_frame(frame, {0.25, 0.25, 0.5, 0.5});
    benchmark::DoNotOptimize(crop);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CropQuarter)->Unit(benchmark::kMillisecond);

void BM_PreviewWithin1920x1200(benchmark::State& state) {
  const auto& frame = screen_frame();
  for (auto _ : state) {
    auto preview = murmex_desktop::capture_image::preview_capture_frame_png(frame, 1920, 1200);
    benchmark::DoNotOptimize(preview);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreviewWithin1920x1200)->Unit(benchmark::kMillisecond);

void BM_EncodeFullFrame(benchmark::State& state) {
  const auto& frame = screen_frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = murmex_desktop::capture::encode_rgba_png(frame.width, frame.height, frame.rgba);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFullFrame)->Unit(benchmark::kMillisecond);

}  // namespace
