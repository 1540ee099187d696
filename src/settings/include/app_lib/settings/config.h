// Typed accessors for settings keys the shell stores on behalf of other modules: the
// active speech models and the shortcut action list.
#pragma once

#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/ipc/events.h"
#include "app_lib/settings_store.h"

namespace app_lib::config {

inline constexpr std::string_view kActiveModelsKey = "active_models";
inline constexpr std::string_view kShortcutActionsKey = "shortcut_actions";

// The managed active-models object.
struct ActiveModelsState {
  std::mutex mu;
  ipc::ActiveModels value;
};

// The start-up defaults: asr "murmex-cloud/seed-asr", tts "msedge", and the default
// voice of "msedge" once the speech model registry provides one (absent until then).
// Reads no file.
[[nodiscard]] ipc::ActiveModels load_active_models();

// Writes the record under "active_models" (read-modify-write, save_config_value's errors).
[[nodiscard]] base::Status save_active_models(const AppHandle& app, const ipc::ActiveModels& models);

// Stores the list under "shortcut_actions"; `Action` is the shortcut action record
// of its owning module. save_config_value's errors.
template <class Action>
[[nodiscard]] base::Status save_shortcut_actions(const AppHandle& app, std::span<const Action> actions) {
  return settings_store::save_config_value(app, kShortcutActionsKey, std::vector<Action>(actions.begin(), actions.end()));
}

}  // namespace app_lib::config
