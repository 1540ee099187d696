// The X11 desktop on a private 1920 x 1080 Xvfb: typing text per character (keys of the
// map, and characters mapped onto free keycodes for the call), and capturing the whole
// screen (the raw frame, and as PNG through the capture layer).
#include <benchmark/benchmark.h>

#include "murmex_desktop/capture.h"
#include "platform/x11/desktop.h"
#include "typing_bench.h"
#include "xvfb_fixture.h"

namespace {

namespace xt = platform::x11::testing;

struct Session {
  std::unique_ptr<xt::Xvfb> server;
  platform::x11::Desktop desktop;
  std::unique_ptr<platform::InputSynthesisSession> input;
  std::string error;

  static Session& get() {
    static Session s = [] {
      Session out;
      auto server = xt::Xvfb::start("1920x1080x24");
      if (!server) {
        out.error = server.error();
        return out;
      }
      out.server = std::move(*server);
      auto desktop = platform::x11::open_desktop({.display = out.server->display()});
      if (!desktop) {
        out.error = desktop.error();
        return out;
      }
      out.desktop = std::move(*desktop);
      auto input = out.desktop.synthesis->open();
      if (input) out.input = std::move(*input);
      return out;
    }();
    return s;
  }
};

// Eight temporary keycodes for the CJK text, filled once each and emptied at the end,
// after the settling pause.
const bool kTypingRegistered = murmex_bench::register_typing("BM_", [] {
  auto& s = Session::get();
  return murmex_bench::TypingSession{s.input.get(), s.error};
});

void BM_CaptureScreenFrame(benchmark::State& state) {
  auto& s = Session::get();
  if (!s.desktop.capture) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto side_x = static_cast<std::uint32_t>(state.range(0)), side_y = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint8_t> rgba(std::size_t{side_x} * side_y * 4);
  for (auto _ : state) {
    auto image = s.desktop.capture->region_image({0, 0, side_x, side_y});
    if (!image || !image->draw_rgba(rgba)) {
      state.SkipWithError("no image");
      return;
    }
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_CaptureScreenFrame)->Args({64, 64})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureScreenPng(benchmark::State& state) {
  auto& s = Session::get();
  if (!s.desktop.capture) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const murmex_desktop::capture::CaptureServices services{s.desktop.windows, s.desktop.workspace, s.desktop.capture,
                                                          s.desktop.clipboard};
  for (auto _ : state) {
    auto png = murmex_desktop::capture::capture_current_screen_png(services);
    if (!png) {
      state.SkipWithError(png.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(png->png.data());
  }
}
BENCHMARK(BM_CaptureScreenPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
