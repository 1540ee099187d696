// The current screen onto the clipboard as PNG.
#include "app_lib/screenshot_quick_ask/clipboard_capture.h"

namespace app_lib::screenshot_quick_ask {

base::Result<CurrentScreenCaptureResult> capture_current_screen_to_clipboard(
    const murmex_desktop::capture::CaptureServices& services) {
  auto png = murmex_desktop::capture::capture_current_screen_png(services);
  if (!png) return base::fail(png.error().message());
  if (auto set = murmex_desktop::capture::set_clipboard_png(services, png->png); !set) {
    return base::fail(set.error().message());
  }
  return CurrentScreenCaptureResult{.source = std::move(png->source), .width = png->width, .height = png->height,
                                    .copied_to_clipboard = true};
}

}  // namespace app_lib::screenshot_quick_ask
