// The pet window on screen: finding or creating the panel, choosing the monitor, placing
// it for a logical size, moving, snapping to a work-area edge (remembered in the
// configuration) and listing the monitors for the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/pet_floating/pet_config.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "platform/windows.h"

namespace app_lib::pet_floating {

inline constexpr double kCollapsedSize = 44;
inline constexpr double kSnapDistance = 24;

struct PetMonitorWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PetMonitorWorkArea&, const PetMonitorWorkArea&) = default;
};
constexpr auto json_record(base::json::Tag<PetMonitorWorkArea>) {
  using namespace base::json;
  using W = PetMonitorWorkArea;
  return record<W>("PetMonitorWorkArea", field("x", &W::x), field("y", &W::y), field("width", &W::width),
                   field("height", &W::height));
}

struct PetFloatingMonitor {
  std::string id;
  std::string name;
  bool is_primary = false;
  PetMonitorWorkArea work_area;
  double scale_factor = 1.0;
  friend bool operator==(const PetFloatingMonitor&, const PetFloatingMonitor&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingMonitor>) {
  using namespace base::json;
  using M = PetFloatingMonitor;
  return record<M>("PetFloatingMonitor", field("id", &M::id), field("name", &M::name),
                   field("isPrimary", &M::is_primary), field("workArea", &M::work_area),
                   field("scaleFactor", &M::scale_factor));
}

struct PetFloatingAnchorPlacement {
  std::string monitor_id;
  std::optional<PetFloatingAnchorEdge> edge;
  std::optional<double> offset;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PetFloatingAnchorPlacement&, const PetFloatingAnchorPlacement&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingAnchorPlacement>) {
  using namespace base::json;
  using P = PetFloatingAnchorPlacement;
  return record<P>("PetFloatingAnchorPlacement", field("monitorId", &P::monitor_id), field("edge", &P::edge),
                   field("offset", &P::offset), field("x", &P::x), field("y", &P::y));
}

struct SnapResult {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<PetFloatingAnchorEdge> edge;
  std::optional<double> offset;
  friend bool operator==(const SnapResult&, const SnapResult&) = default;
};

// The label of the pet window: "companion" when it exists, else "pet" when that exists.
[[nodiscard]] std::optional<std::string> find_pet_window(const AppHandle& app);
// Whether a pet window exists and is visible (never with the headless window host).
[[nodiscard]] bool pet_window_shown(const AppHandle& app);
// Whether someone can see the pet window: shown, and on the loopback window host with a
// page connected (another window backend draws what it shows).
[[nodiscard]] bool pet_window_viewed(const AppHandle& app);

// Finds or creates the window and places it for the logical size W x H: manual position
// on its remembered monitor, else the configured corner of the chosen monitor, else
// centred. `anchor` 0 keeps the top edge in an animated resize, 1 the bottom, 2 none.
// Applies the frame on the main thread (at once when already there). Failures are logged.
void show_pet_window_with_size_transition(const AppHandle& app, const PetFloatingConfig& config, int anchor,
                                          double width, double height);
void hide_pet_window(const AppHandle& app);
// Moves the top-left corner on the main thread; nothing is stored.
void move_pet_window(const AppHandle& app, std::int32_t x, std::int32_t y);
// The fixed monitor, else the one under the cursor, else the primary one.
[[nodiscard]] std::optional<platform::Monitor> select_pet_monitor(const AppHandle& app,
                                                                 const PetFloatingConfig& config);
// The index of the monitor whose work area is nearest to the point (earlier on ties).
[[nodiscard]] std::optional<std::size_t> nearest_manual_monitor(const std::vector<platform::Monitor>& monitors,
                                                                std::int32_t x, std::int32_t y);
[[nodiscard]] SnapResult snap_anchor_to_work_area(std::int32_t left, std::int32_t top, std::int32_t right,
                                                  std::int32_t bottom, std::int32_t width, std::int32_t height,
                                                  std::int32_t x, std::int32_t y, std::int32_t threshold);
// Snaps the dropped pet, stores it as a manual position and re-shows it collapsed.
[[nodiscard]] base::Result<PetFloatingAnchorPlacement> snap_pet_floating_anchor(const AppHandle& app, std::int32_t x,
                                                                                std::int32_t y);
[[nodiscard]] std::vector<PetFloatingMonitor> pet_floating_monitors(const AppHandle& app);

}  // namespace app_lib::pet_floating
