// Overlay window helpers: bringing an overlay to the front, moving it, resizing and moving
// it in one step while skipping frames that did not change, and the monitors (a stable id
// per monitor, the monitor for an id, the monitor under the cursor).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "platform/windows.h"

namespace app_lib::overlay_window {

// The window registry behind the application's window host, or null when the program
// runs without a window backend (no overlay can exist then).
[[nodiscard]] platform::Windows* platform_windows(const AppHandle& app);

// The last frame applied to one overlay: physical top-left corner and size.
struct OverlayFrameKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const OverlayFrameKey&, const OverlayFrameKey&) = default;
};

// The frames last applied, by window label. Managed state (created on first use); the
// mutex is held only around the map access, never across a window call.
struct OverlayFrameCache {
  std::mutex mu;
  std::map<std::string, OverlayFrameKey, std::less<>> frames;
};

// Where a frame goes: the physical top-left corner and the target monitor's scale.
struct OverlayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale_factor = 1.0;
};

// Which edge an animated resize keeps where it is.
enum class SizeTransition { KeepTop, KeepBottom };

// Logical points to physical pixels: nearest integer, halves away from zero.
[[nodiscard]] std::int32_t to_physical(double points, double scale);

// The window operations run on the main thread; their callers schedule them there. None
// reports an error: window-system failures are dropped.
//
// Orders a window that is not visible to the front (natively, else by showing it).
void order_front(const AppHandle& app, std::string_view label);
// Moves the window's top-left corner and forgets its cached frame.
void apply_window_position(const AppHandle& app, std::string_view label, platform::PhysicalPosition position);
// Resizes and moves the window unless the same frame was applied to it last time. With a
// transition and a visible native window the native frame is set keeping that edge (the
// placement's x and y are not used then); otherwise size (in pixels at the placement's
// scale, the target monitor's), then position, through the portable calls. A scale that
// is not finite and positive counts as 1.
void apply_window_frame_with_transition(const AppHandle& app, std::string_view label, OverlayPlacement placement,
                                        std::optional<SizeTransition> transition, double width, double height);

// "<name or monitor>:<x>:<y>:<width>:<height>:<scale with two decimals>" of the work area.
[[nodiscard]] std::string monitor_id(const platform::Monitor& monitor);
// The first monitor whose id is `id`; none when the list cannot be read or none matches.
[[nodiscard]] std::optional<platform::Monitor> monitor_by_id(const AppHandle& app, std::string_view id);
// The monitor whose work area or frame holds the cursor (left and top edges inclusive),
// else the one whose frame is nearest (earlier on ties); none when the cursor or the list
// cannot be read or there is no monitor. `label` names the requester in log lines.
[[nodiscard]] std::optional<platform::Monitor> cursor_monitor(const AppHandle& app, std::string_view label);

}  // namespace app_lib::overlay_window
