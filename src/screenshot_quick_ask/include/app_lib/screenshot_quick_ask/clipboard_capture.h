// Copying the current screen to the clipboard as PNG, without a capture session: the
// keyflow "screenshot" step.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "murmex_desktop/capture.h"

namespace app_lib::screenshot_quick_ask {

// What a copy of the current screen put on the clipboard.
struct CurrentScreenCaptureResult {
  std::string source;  // "screen:current"
  std::uint32_t width = 0, height = 0;
  bool copied_to_clipboard = false;  // always true on success
  friend bool operator==(const CurrentScreenCaptureResult&, const CurrentScreenCaptureResult&) = default;
};

// Captures the main display as PNG and puts it on the clipboard; the capture error's
// display text on failure. Blocks: run it on the blocking pool.
[[nodiscard]] base::Result<CurrentScreenCaptureResult> capture_current_screen_to_clipboard(
    const murmex_desktop::capture::CaptureServices& services);

}  // namespace app_lib::screenshot_quick_ask
