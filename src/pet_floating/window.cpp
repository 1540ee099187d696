// The pet window: creation, monitor choice, placement, moves and snapping.
#include "app_lib/pet_floating/window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app_lib/overlay_window/lock_check.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/settings_store.h"
#include "app_lib/window_host/host.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/main_thread.h"

namespace app_lib::pet_floating {
namespace {

constexpr base::log::Target kWindowLog{"app_lib::pet_floating::window"};
namespace overlay = overlay_window;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::int32_t nearest(double v) { return overlay::to_physical(v, 1.0); }

std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : "None";
}

// Creates the companion panel; none when creation failed (logged).
std::optional<std::string> create_pet_window(const AppHandle& app, platform::Windows& windows) {
  platform::WindowOptions options;
  options.url = "companion.html";
  options.title = "Murmex Companion";
  options.size = {200, 220};
  options.visible = false;
  options.focus = false;
  options.resizable = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  overlay::lock_check::before_main_thread_wait(app, "create pet window");
  if (auto created = windows.create("companion", options); !created) {
    kWindowLog.error("[Drevan] Failed to create pet window: {}", created.error());
    return std::nullopt;
  }
  if (auto panel = windows.set_panel_properties("companion", platform::PanelProperties{}); !panel) {
    kWindowLog.warn("[Drevan] Failed to convert pet window to macOS NSPanel: {}", panel.error());
  }
  return std::string("companion");
}

// Applies the frame and orders the window front, on the main thread.
void show_sized_pet_window(const AppHandle& app, const std::string& label, double scale, std::int32_t x,
                           std::int32_t y, int anchor, double width, double height) {
  std::optional<overlay::SizeTransition> transition;
  if (anchor == 0) transition = overlay::SizeTransition::KeepTop;
  if (anchor == 1) transition = overlay::SizeTransition::KeepBottom;
  auto apply = [app, label, scale, x, y, transition, width, height] {
    overlay::apply_window_frame_with_transition(app, label, {x, y, scale}, transition, width, height);
    overlay::order_front(app, label);
  };
  platform::MainThread* main = app.main_thread();
  if (!main || main->is_main_thread()) {
    apply();
    return;
  }
  if (auto posted = main->run_on_main_thread(std::move(apply)); !posted) {
    kWindowLog.warn("[Drevan] Failed to size and position pet window on macOS: {}", posted.error());
  }
}

struct Area {
  std::int64_t left, top, right, bottom, width, height;
};
Area area_of(const platform::Monitor& m) {
  const std::int64_t l = m.work_area_position.x;
  const std::int64_t t = m.work_area_position.y;
  return {l, t, l + m.work_area_size.width, t + m.work_area_size.height, m.work_area_size.width,
          m.work_area_size.height};
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<std::string> find_pet_window(const AppHandle& app) {
  platform::Windows* windows = overlay::platform_windows(app);
  if (!windows) return std::nullopt;
  overlay::lock_check::before_main_thread_wait(app, "find pet window");
  if (windows->exists("companion")) return std::string("companion");
  if (windows->exists("pet")) return std::string("pet");
  return std::nullopt;
}

bool pet_window_shown(const AppHandle& app) {
  auto label = find_pet_window(app);
  if (!label) return false;
  auto visible = overlay::platform_windows(app)->is_visible(*label);
  return visible && *visible;
}

bool pet_window_viewed(const AppHandle& app) {
  auto pages = window_host::page_windows(app);
  if (!pages) return pet_window_shown(app);
  auto label = find_pet_window(app);
  return label && pages->is_viewed(*label);
}

std::optional<platform::Monitor> select_pet_monitor(const AppHandle& app, const PetFloatingConfig& config) {
  if (config.display_mode == "fixed_monitor" && !base::text::trim(config.monitor_id).empty()) {
    if (auto found = overlay::monitor_by_id(app, config.monitor_id)) return found;
    kWindowLog.warn("[Drevan] Pet fixed monitor not found, falling back: monitor_id={}", config.monitor_id);
  }
  if (auto under = overlay::cursor_monitor(app, "Pet")) return under;
  platform::Windows* windows = overlay::platform_windows(app);
  if (!windows) return std::nullopt;
  auto primary = windows->primary_monitor();
  if (primary && *primary) {
    kWindowLog.debug("[Drevan] Pet falling back to primary monitor");
    return **primary;
  }
  return std::nullopt;
}

std::optional<std::size_t> nearest_manual_monitor(const std::vector<platform::Monitor>& monitors, std::int32_t x,
                                                  std::int32_t y) {
  std::optional<std::size_t> best;
  std::int64_t best_score = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Area a = area_of(monitors[i]);
    const std::int64_t dx = x < a.left ? a.left - x : x > a.right ? x - a.right : 0;
    const std::int64_t dy = y < a.top ? a.top - y : y > a.bottom ? y - a.bottom : 0;
    const std::int64_t score = dx * dx + dy * dy;
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

void show_pet_window_with_size_transition(const AppHandle& app, const PetFloatingConfig& config, int anchor,
                                          double width, double height) {
  platform::Windows* windows = overlay::platform_windows(app);
  if (!windows) return;  // no window backend: there is no pet window to show
  auto label = find_pet_window(app);
  if (!label) label = create_pet_window(app, *windows);
  if (!label) return;
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  const bool collapsed = std::abs(width - kCollapsedSize) <= kEpsilon && std::abs(height - kCollapsedSize) <= kEpsilon;
  const auto edge = config.anchor_edge;
  using Edge = PetFloatingAnchorEdge;

  if (config.display_mode == "manual_position" && config.manual_position) {
    auto listed = windows->available_monitors();
    std::vector<platform::Monitor> monitors = listed ? std::move(*listed) : std::vector<platform::Monitor>{};
    if (!monitors.empty()) {
      const auto [mx, my] = *config.manual_position;
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < monitors.size() && !index; ++i) {
        if (overlay::monitor_id(monitors[i]) == config.monitor_id) index = i;
      }
      if (!index) index = monitors.size() == 1 ? std::optional<std::size_t>(0) : nearest_manual_monitor(monitors, mx, my);
      const platform::Monitor& m = monitors[*index];
      const Area a = area_of(m);
      const double s = m.scale_factor;
      const std::int64_t v = nearest(s * kCollapsedSize);
      const std::int64_t pw = nearest(width * s);
      const std::int64_t ph = nearest(height * s);
      std::int64_t x = mx;
      std::int64_t y = my;
      if (edge && config.anchor_offset) {
        const double o = std::clamp(*config.anchor_offset, 0.0, 1.0);
        const std::int64_t max_x = std::max(a.left, a.right - v);
        const std::int64_t max_y = std::max(a.top, a.bottom - v);
        if (*edge == Edge::top || *edge == Edge::bottom) {
          x = nearest(static_cast<double>(a.left) + o * static_cast<double>(max_x - a.left));
          y = *edge == Edge::top ? a.top : max_y;
        } else {
          y = nearest(static_cast<double>(a.top) + o * static_cast<double>(max_y - a.top));
          x = *edge == Edge::left ? a.left : max_x;
        }
      }
      if (!collapsed) {
        const bool keep_right = edge == Edge::right || ((!edge || *edge == Edge::top || *edge == Edge::bottom) &&
                                                        ends_with(config.position, "right"));
        const bool keep_bottom = edge == Edge::bottom || ((!edge || *edge == Edge::left || *edge == Edge::right) &&
                                                          starts_with(config.position, "bottom"));
        if (keep_right) x = x + v - pw;
        if (keep_bottom) y = y + v - ph;
      }
      x = x < a.left ? a.left : std::min(x, std::max(a.left, a.right - pw));
      y = y < a.top ? a.top : std::min(y, std::max(a.top, a.bottom - ph));
      kWindowLog.debug(
          "[Drevan] Pet manual position selected: saved=({}, {}) monitor={}, work_area=({}, {}) {}x{}, scale={:.2f}, "
          "target=({}, {})",
          mx, my, debug_name(m.name), a.left, a.top, a.width, a.height, s, x, y);
      show_sized_pet_window(app, *label, s, clamp32(x), clamp32(y), anchor, width, height);
      return;
    }
  }

  auto monitor = select_pet_monitor(app, config);
  if (!monitor) {
    overlay::lock_check::before_main_thread_wait(app, "show pet window");
    (void)windows->set_logical_size(*label, {width, height});
    (void)windows->center(*label);
    (void)windows->show(*label);
    return;
  }
  const Area a = area_of(*monitor);
  const double s = monitor->scale_factor;
  const std::int64_t pw = nearest(width * s);
  const std::int64_t ph = nearest(height * s);
  std::int64_t x = ends_with(config.position, "left") ? a.left : a.right - pw;
  std::int64_t y = starts_with(config.position, "top") ? a.top : a.bottom - ph;
  x = std::max(x, a.left);
  y = std::max(y, a.top);
  kWindowLog.debug(
      "[Drevan] Pet monitor selected: mode={} monitor_id={} name={}, work_area=({}, {}) {}x{}, scale={:.2f}, "
      "target=({}, {})",
      config.display_mode, config.monitor_id, debug_name(monitor->name), a.left, a.top, a.width, a.height, s, x, y);
  show_sized_pet_window(app, *label, s, clamp32(x), clamp32(y), anchor, width, height);
}

void hide_pet_window(const AppHandle& app) {
  auto label = find_pet_window(app);
  if (!label) return;
  (void)overlay::platform_windows(app)->hide(*label);
}

void move_pet_window(const AppHandle& app, std::int32_t x, std::int32_t y) {
  auto label = find_pet_window(app);
  if (!label) return;
  // Positions are physical pixels: the frame needs no scale.
  auto position = [app, label = *label, x, y] {
    overlay::apply_window_position(app, label, {x, y});
    overlay::order_front(app, label);
  };
  platform::MainThread* main = app.main_thread();
  if (!main) {
    position();
    return;
  }
  if (auto posted = main->run_on_main_thread(std::move(position)); !posted) {
    kWindowLog.warn("[Drevan] Failed to position pet window on macOS: {}", posted.error());
  }
}

SnapResult snap_anchor_to_work_area(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                                    std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
                                    std::int32_t threshold) {
  const std::int64_t max_x = std::max<std::int64_t>(left, static_cast<std::int64_t>(right) - width);
  const std::int64_t max_y = std::max<std::int64_t>(top, static_cast<std::int64_t>(bottom) - height);
  const std::int64_t cx = x < left ? left : std::min<std::int64_t>(x, max_x);
  const std::int64_t cy = y < top ? top : std::min<std::int64_t>(y, max_y);
  using Edge = PetFloatingAnchorEdge;
  Edge edge = Edge::left;
  std::int64_t best = std::abs(cx - left);
  if (const std::int64_t d = std::abs(max_x - cx); d < best) {
    edge = Edge::right;
    best = d;
  }
  if (const std::int64_t d = std::abs(cy - top); d < best) {
    edge = Edge::top;
    best = d;
  }
  if (const std::int64_t d = std::abs(max_y - cy); d < best) {
    edge = Edge::bottom;
    best = d;
  }
  if (best > std::max<std::int32_t>(threshold, 0)) return {clamp32(cx), clamp32(cy), std::nullopt, std::nullopt};
  SnapResult out;
  out.edge = edge;
  if (edge == Edge::left || edge == Edge::right) {
    out.x = clamp32(edge == Edge::left ? left : max_x);
    out.y = clamp32(cy);
    out.offset = static_cast<std::int64_t>(bottom) - height > top
                     ? std::clamp(static_cast<double>(cy - top) / static_cast<double>(max_y - top), 0.0, 1.0)
                     : 0.0;
  } else {
    out.x = clamp32(cx);
    out.y = clamp32(edge == Edge::top ? top : max_y);
    out.offset = static_cast<std::int64_t>(right) - width > left
                     ? std::clamp(static_cast<double>(cx - left) / static_cast<double>(max_x - left), 0.0, 1.0)
                     : 0.0;
  }
  return out;
}

base::Result<PetFloatingAnchorPlacement> snap_pet_floating_anchor(const AppHandle& app, std::int32_t x,
                                                                  std::int32_t y) {
  platform::Windows* windows = overlay::platform_windows(app);
  if (!windows) return base::fail("Failed to list monitors for companion anchor: no window backend on this machine");
  auto monitors = windows->available_monitors();
  if (!monitors) return base::fail("Failed to list monitors for companion anchor: " + monitors.error());
  if (monitors->empty()) return base::fail("No monitor is available for companion anchor");
  const platform::Monitor& m = (*monitors)[*nearest_manual_monitor(*monitors, x, y)];
  const double s = m.scale_factor;
  const std::int32_t size = nearest(s * kCollapsedSize);
  const std::int32_t threshold = nearest(s * kSnapDistance);
  const Area a = area_of(m);
  const SnapResult snap = snap_anchor_to_work_area(clamp32(a.left), clamp32(a.top), clamp32(a.right),
                                                   clamp32(a.bottom), size, size, x, y, threshold);
  PetFloatingConfig config = managed_config(app).value_or(normalize_config(default_config()));
  config.display_mode = "manual_position";
  config.monitor_id = overlay::monitor_id(m);
  config.manual_position = PetFloatingManualPosition{snap.x, snap.y};
  config.anchor_edge = snap.edge;
  config.anchor_offset = snap.offset;
  using Edge = PetFloatingAnchorEdge;
  if (snap.edge) {
    if (*snap.offset < 0.5) {
      config.position = *snap.edge == Edge::right    ? "top_right"
                        : *snap.edge == Edge::bottom ? "bottom_left"
                                                     : "top_left";
    } else {
      config.position = *snap.edge == Edge::left ? "bottom_left" : *snap.edge == Edge::top ? "top_right" : "bottom_right";
    }
  } else {
    const bool left_half = snap.x < a.left + a.width / 2;
    const bool top_half = snap.y < a.top + a.height / 2;
    config.position = std::string(top_half ? "top_" : "bottom_") + (left_half ? "left" : "right");
  }
  config = normalize_config(config);
  if (auto saved = settings_store::save_config_value(app, kConfigKey, config); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto slot = config_slot(app)) {
    const overlay::lock_check::Held held("the pet configuration mutex");
    std::lock_guard lock(slot->mu);
    slot->value = config;
  }
  (void)set_pet_presentation(app, "status", "collapsed");
  if (config.enabled) show_pet_window_with_size_transition(app, config, 2, kCollapsedSize, kCollapsedSize);
  emit_pet_config_changed(app, config);
  return PetFloatingAnchorPlacement{overlay::monitor_id(m), snap.edge, snap.offset, snap.x, snap.y};
}

std::vector<PetFloatingMonitor> pet_floating_monitors(const AppHandle& app) {
  std::vector<PetFloatingMonitor> out;
  platform::Windows* windows = overlay::platform_windows(app);
  if (!windows) return out;
  std::optional<std::string> primary_id;
  if (auto primary = windows->primary_monitor(); primary && *primary) primary_id = overlay::monitor_id(**primary);
  auto monitors = windows->available_monitors();
  if (!monitors) return out;
  std::size_t n = 0;
  for (const auto& m : *monitors) {
    ++n;
    PetFloatingMonitor entry;
    entry.id = overlay::monitor_id(m);
    entry.name = m.name.value_or("Monitor " + std::to_string(n));
    entry.is_primary = primary_id && *primary_id == entry.id;
    entry.work_area = {m.work_area_position.x, m.work_area_position.y, m.work_area_size.width,
                       m.work_area_size.height};
    entry.scale_factor = m.scale_factor;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace app_lib::pet_floating
