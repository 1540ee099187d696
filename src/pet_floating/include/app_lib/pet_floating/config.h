// The pet configuration's announcements and managed slot: the compact payload of
// "pet.config_changed", the change events to the pages and the WebSocket clients.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/pet_floating/pet_config.h"
#include "base/json/codec.h"

namespace app_lib::pet_floating {

// The id of the companion the page draws: the sprite-sheet pack, "circle_menu", the video
// pet or the pixel pet, by render engine.
[[nodiscard]] std::string active_pet_id(const PetFloatingConfig& config);
// {activePetId, circleMenuItems, enabled, pixelCompanion, renderEngine,
// spritesheetCompanion, videoCompanion}, keys in lexicographic order.
[[nodiscard]] base::json::Value pet_config_payload(const PetFloatingConfig& config);
// "pet-floating-config-changed" to every window and again to "companion" (failures
// ignored), then "pet.config_changed" to the WebSocket clients when the event bus is
// managed (a warning when it is not). Never fails.
void emit_pet_config_changed(const AppHandle& app, const PetFloatingConfig& config);
// The managed configuration slot, none when it is not managed.
[[nodiscard]] std::shared_ptr<PetConfigState> config_slot(const AppHandle& app);
// A normalised copy of the managed value; none when the slot is not managed.
[[nodiscard]] std::optional<PetFloatingConfig> managed_config(const AppHandle& app);

}  // namespace app_lib::pet_floating
