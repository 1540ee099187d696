// The monitor under the cursor.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "app_lib/overlay_window/overlay_window.h"
#include "base/log.h"
#include "base/on_change.h"

namespace app_lib::overlay_window {
namespace {

constexpr base::log::Target kMonitorResolverLog{"app_lib::monitor_resolver"};

bool within(double x, double y, std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height) {
  return x >= static_cast<double>(left) && x < static_cast<double>(left + width) && y >= static_cast<double>(top) &&
         y < static_cast<double>(top + height);
}

// How far `v` lies outside [lo, hi]; 0 inside.
double outside(double v, double lo, double hi) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0;
}

std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : "None";
}

// The last cursor failure logged, per label, for one application.
struct CursorFailures {
  std::mutex mu;
  std::map<std::string, base::OnChange, std::less<>> by_label;
};

base::OnChange& cursor_failures(const AppHandle& app, std::string_view label) {
  auto state = app.try_state<CursorFailures>();
  if (!state) {
    (void)app.manage(std::make_shared<CursorFailures>());
    state = app.try_state<CursorFailures>();
  }
  std::lock_guard lock(state->mu);
  auto it = state->by_label.find(label);
  if (it == state->by_label.end()) it = state->by_label.try_emplace(std::string(label)).first;
  return it->second;
}

}  // namespace

std::optional<platform::Monitor> cursor_monitor(const AppHandle& app, std::string_view label) {
  platform::Windows* windows = platform_windows(app);
  if (!windows) return std::nullopt;
  auto monitors = windows->available_monitors();
  // The only monitor is the cursor's wherever the cursor is (on it, or nearest to it), so
  // the pointer is not asked: on X11 that is a round trip through the connection's thread
  // on every tick of the pet's watcher.
  if (monitors && monitors->size() == 1) return monitors->front();
  auto cursor = windows->cursor_position();
  auto& failures = cursor_failures(app, label);
  if (!cursor) {
    // Asked on every tick of a watcher: the same failure is logged once.
    if (failures.changed(cursor.error())) {
      kMonitorResolverLog.warn("[Drevan] Failed to read cursor position for {}: {}", label, cursor.error());
    }
    return std::nullopt;
  }
  if (failures.clear()) kMonitorResolverLog.info("[Drevan] Cursor position for {} is readable again", label);
  const double x = cursor->x;
  const double y = cursor->y;
  kMonitorResolverLog.debug("[Drevan] {} cursor position: x={:.1f}, y={:.1f}", label, x, y);
  if (!monitors) return std::nullopt;
  for (const auto& m : *monitors) {
    const bool contains =
        within(x, y, m.work_area_position.x, m.work_area_position.y, m.work_area_size.width, m.work_area_size.height) ||
        within(x, y, m.position.x, m.position.y, m.size.width, m.size.height);
    kMonitorResolverLog.debug("[Drevan] {} monitor candidate: id={}, name={}, monitor=({}, {}) {}x{}, work_area=({}, {}) {}x{}, "
               "contains_cursor={}",
               label, monitor_id(m), debug_name(m.name), m.position.x, m.position.y, m.size.width, m.size.height,
               m.work_area_position.x, m.work_area_position.y, m.work_area_size.width, m.work_area_size.height,
               contains);
    if (contains) return m;
  }
  std::optional<platform::Monitor> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& m : *monitors) {
    const double left = m.position.x;
    const double top = m.position.y;
    const double dx = outside(x, left, left + m.size.width);
    const double dy = outside(y, top, top + m.size.height);
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (!best || distance < best_distance) {
      best = m;
      best_distance = distance;
    }
  }
  if (best) {
    kMonitorResolverLog.debug("[Drevan] No exact {} monitor match for cursor x={:.1f}, y={:.1f}; using nearest monitor id={} "
               "distance={:.1f}",
               label, x, y, monitor_id(*best), best_distance);
  }
  return best;
}

}  // namespace app_lib::overlay_window
