// Overlay frames, ordering and monitor ids.
#include "app_lib/overlay_window/overlay_window.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "app_lib/overlay_window/lock_check.h"
#include "app_lib/platform_window_host.h"

namespace app_lib::overlay_window {

platform::Windows* platform_windows(const AppHandle& app) {
  if (auto* host = dynamic_cast<PlatformWindowHost*>(&app.windows())) return &host->windows();
  return nullptr;
}

namespace {

OverlayFrameCache& frame_cache(const AppHandle& app) {
  if (auto cache = app.try_state<OverlayFrameCache>()) return *cache;
  (void)app.manage(std::make_shared<OverlayFrameCache>());
  return app.state<OverlayFrameCache>();
}

}  // namespace

std::int32_t to_physical(double points, double scale) {
  const double v = std::round(points * scale);  // std::round rounds halves away from zero
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (!(v < 2147483647.0)) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

void order_front(const AppHandle& app, std::string_view label) {
  platform::Windows* windows = platform_windows(app);
  if (!windows) return;
  lock_check::before_main_thread_wait(app, "order_front");
  if (auto visible = windows->is_visible(label); visible && *visible) return;
  if (windows->order_front(label)) return;
  (void)windows->show(label);
}

void apply_window_position(const AppHandle& app, std::string_view label, platform::PhysicalPosition position) {
  {
    auto& cache = frame_cache(app);
    std::lock_guard lock(cache.mu);
    if (auto it = cache.frames.find(label); it != cache.frames.end()) cache.frames.erase(it);
  }
  platform::Windows* windows = platform_windows(app);
  if (!windows) return;
  lock_check::before_main_thread_wait(app, "apply_window_position");
  (void)windows->set_position(label, position);
}

void apply_window_frame_with_transition(const AppHandle& app, std::string_view label, OverlayPlacement placement,
                                        std::optional<SizeTransition> transition, double width, double height) {
  const double scale =
      std::isfinite(placement.scale_factor) && placement.scale_factor > 0 ? placement.scale_factor : 1.0;
  const OverlayFrameKey key{placement.x, placement.y, to_physical(width, scale), to_physical(height, scale)};
  {
    auto& cache = frame_cache(app);
    std::lock_guard lock(cache.mu);
    auto it = cache.frames.find(label);
    if (it != cache.frames.end() && it->second == key) return;
    if (it == cache.frames.end()) {
      cache.frames.emplace(std::string(label), key);
    } else {
      it->second = key;
    }
  }
  platform::Windows* windows = platform_windows(app);
  if (!windows) return;
  lock_check::before_main_thread_wait(app, "apply_window_frame_with_transition");
  auto visible = windows->is_visible(label);
  if (visible && *visible && transition) {
    if (auto old = windows->native_frame(label)) {
      platform::NativeFrame frame{old->x, old->y, width, height};
      if (*transition == SizeTransition::KeepTop) frame.y = old->y + old->height - height;
      (void)windows->set_native_frame(label, frame, true, false);
      return;
    }
  }
  // The size in pixels at the scale of the monitor the window goes to: a size in points
  // would take the scale of the monitor the window is on before the move (the primary's
  // for a new window), which differs where monitors differ in scale.
  const auto pixels = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max<std::int32_t>(v, 0)); };
  (void)windows->set_size(label, {pixels(key.width), pixels(key.height)});
  (void)windows->set_position(label, {placement.x, placement.y});
}

std::string monitor_id(const platform::Monitor& monitor) {
  return fmt::format("{}:{}:{}:{}:{}:{:.2f}", monitor.name.value_or("monitor"), monitor.work_area_position.x,
                     monitor.work_area_position.y, monitor.work_area_size.width, monitor.work_area_size.height,
                     monitor.scale_factor);
}

std::optional<platform::Monitor> monitor_by_id(const AppHandle& app, std::string_view id) {
  platform::Windows* windows = platform_windows(app);
  if (!windows) return std::nullopt;
  auto monitors = windows->available_monitors();
  if (!monitors) return std::nullopt;
  for (auto& m : *monitors) {
    if (monitor_id(m) == id) return m;
  }
  return std::nullopt;
}

}  // namespace app_lib::overlay_window
