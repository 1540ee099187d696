// The desktop pet and companion window as a module: its managed state, IPC commands,
// set-up steps, local data reset hook, the session store's companion and the voice
// floater behind the shortcut and delivery flows.
#pragma once

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::pet_floating {

struct PetModuleOptions {
  bool start_display_watcher = true;  // tests drive the watcher's ticks themselves
};

// Registers the module; call before the session store's module (its companion stand-in
// yields to the one registered here).
void register_pet_module(AppOptions& options, PetModuleOptions pet = {});

}  // namespace app_lib::pet_floating
