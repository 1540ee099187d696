// The desktop pet's persisted configuration: record, defaults, normalisation, and the
// reads and writes under the settings key "pet_floating_config".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::pet_floating {

inline constexpr std::string_view kConfigKey = "pet_floating_config";
inline constexpr std::string_view kConfigChangedEvent = "pet-floating-config-changed";

struct PetFloatingManualPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PetFloatingManualPosition&, const PetFloatingManualPosition&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingManualPosition>) {
  using namespace base::json;
  using P = PetFloatingManualPosition;
  return record<P>("PetFloatingManualPosition", field("x", &P::x), field("y", &P::y));
}

enum class PetFloatingAnchorEdge { left, right, top, bottom };
constexpr auto json_enum(base::json::Tag<PetFloatingAnchorEdge>) {
  using namespace base::json;
  using E = PetFloatingAnchorEdge;
  return enumeration<E>("PetFloatingAnchorEdge", enumerator(E::left, "left"), enumerator(E::right, "right"),
                        enumerator(E::top, "top"), enumerator(E::bottom, "bottom"));
}

struct PetCircleMenuItem {
  std::string id;
  std::string label;
  std::string icon;
  friend bool operator==(const PetCircleMenuItem&, const PetCircleMenuItem&) = default;
};
constexpr auto json_record(base::json::Tag<PetCircleMenuItem>) {
  using namespace base::json;
  using I = PetCircleMenuItem;
  return record<I>("PetCircleMenuItem", field("id", &I::id), field("label", &I::label), field("icon", &I::icon));
}

// Default-constructed members are the values a missing key reads as; default_config()
// gives the configuration of a fresh installation.
struct PetFloatingConfig {
  bool enabled = true;
  std::string position = "bottom_right";
  std::string display_mode = "follow_cursor";
  std::string monitor_id;
  std::string size = "small";
  std::string margin = "tight";
  std::string render_engine = "pixel";
  std::string pixel_companion = "cube";
  std::string video_companion = "milo";
  std::string spritesheet_companion;
  std::vector<PetCircleMenuItem> circle_menu_items;
  std::optional<PetFloatingManualPosition> manual_position;
  std::optional<PetFloatingAnchorEdge> anchor_edge;
  std::optional<double> anchor_offset;
  friend bool operator==(const PetFloatingConfig&, const PetFloatingConfig&) = default;
};
constexpr auto json_record(base::json::Tag<PetFloatingConfig>) {
  using namespace base::json;
  using C = PetFloatingConfig;
  return record<C>("PetFloatingConfig", field("enabled", &C::enabled), field("position", &C::position),
                   field("displayMode", &C::display_mode).alias("display_mode").defaulted(),
                   field("monitorId", &C::monitor_id).alias("monitor_id").defaulted(),
                   field("size", &C::size).defaulted(), field("margin", &C::margin).defaulted(),
                   field("renderEngine", &C::render_engine).alias("render_engine").defaulted(),
                   field("pixelCompanion", &C::pixel_companion).alias("pixel_companion").defaulted(),
                   field("videoCompanion", &C::video_companion).alias("video_companion").defaulted(),
                   field("spritesheetCompanion", &C::spritesheet_companion).alias("spritesheet_companion").defaulted(),
                   field("circleMenuItems", &C::circle_menu_items).alias("circle_menu_items").defaulted(),
                   field("manualPosition", &C::manual_position).alias("manual_position"),
                   field("anchorEdge", &C::anchor_edge).alias("anchor_edge"),
                   field("anchorOffset", &C::anchor_offset).alias("anchor_offset"));
}

[[nodiscard]] PetFloatingConfig default_config();
[[nodiscard]] std::vector<PetCircleMenuItem> default_circle_menu();
// Trimmed `text` unless that leaves nothing, else `fallback`.
[[nodiscard]] std::string non_empty_or(std::string_view text, std::string_view fallback);
[[nodiscard]] PetFloatingConfig normalize_config(const PetFloatingConfig& config);

// The managed configuration: as last stored (or as read at start-up).
struct PetConfigState {
  std::mutex mu;
  PetFloatingConfig value = default_config();
};

// Registers the state (when missing) holding the stored configuration or the default.
void manage_state(const AppHandle& app);
// A normalised copy of the managed value (the state is registered on first use).
[[nodiscard]] PetFloatingConfig get_config(const AppHandle& app);
// Normalises, writes the settings key, replaces the managed value, brings the pet window
// in line (sync_pet_window, app_lib/pet_floating/presentation.h) and announces the change
// (emit_pet_config_changed). A failed write changes nothing and returns the store's text.
[[nodiscard]] base::Result<PetFloatingConfig> set_config(const AppHandle& app, const PetFloatingConfig& config);

}  // namespace app_lib::pet_floating
