// The active-models defaults and their settings key.
#include "app_lib/settings/config.h"

namespace app_lib::config {

ipc::ActiveModels load_active_models() {
  ipc::ActiveModels models;
  models.asr = "murmex-cloud/seed-asr";
  models.tts = "msedge";
  return models;
}

base::Status save_active_models(const AppHandle& app, const ipc::ActiveModels& models) {
  return settings_store::save_config_value(app, kActiveModelsKey, models);
}

}  // namespace app_lib::config
