// The pet configuration's change announcements.
#include "app_lib/pet_floating/config.h"

#include "app_lib/app_handle.h"
#include "app_lib/transport/event_bus.h"
#include "base/log.h"

namespace app_lib::pet_floating {
namespace {
constexpr base::log::Target kPetFloatingConfigLog{"app_lib::pet_floating"};
}  // namespace

std::string active_pet_id(const PetFloatingConfig& config) {
  if (config.render_engine == "spritesheet") return config.spritesheet_companion;
  if (config.render_engine == "circle_menu") return "circle_menu";
  if (config.render_engine == "video") return config.video_companion;
  return config.pixel_companion;
}

base::json::Value pet_config_payload(const PetFloatingConfig& config) {
  base::json::Value out = base::json::Value::object();
  out["activePetId"] = active_pet_id(config);
  out["circleMenuItems"] = base::json::encode_value(config.circle_menu_items);
  out["enabled"] = config.enabled;
  out["pixelCompanion"] = config.pixel_companion;
  out["renderEngine"] = config.render_engine;
  out["spritesheetCompanion"] = config.spritesheet_companion;
  out["videoCompanion"] = config.video_companion;
  return out;
}

void emit_pet_config_changed(const AppHandle& app, const PetFloatingConfig& config) {
  const std::string payload = base::json::encode(config);
  (void)app.windows().emit_all(kConfigChangedEvent, payload);
  (void)app.windows().emit_to("companion", kConfigChangedEvent, payload);
  const auto clients = transport::websocket_client_count(app);
  if (!clients) {
    kPetFloatingConfigLog.warn("[MurmexPet] cannot broadcast Pet config reason=missing_event_bus");
    return;
  }
  kPetFloatingConfigLog.info("[MurmexPet] broadcasting Pet config ws_clients={} enabled={} render_engine={} active_pet_id={}",
            *clients, config.enabled, config.render_engine, active_pet_id(config));
  (void)transport::broadcast_notification(app, "pet.config_changed", pet_config_payload(config));
}

std::shared_ptr<PetConfigState> config_slot(const AppHandle& app) { return app.try_state<PetConfigState>(); }

std::optional<PetFloatingConfig> managed_config(const AppHandle& app) {
  auto slot = config_slot(app);
  if (!slot) return std::nullopt;
  PetFloatingConfig copy;
  {
    std::lock_guard lock(slot->mu);
    copy = slot->value;
  }
  return normalize_config(copy);
}

}  // namespace app_lib::pet_floating
