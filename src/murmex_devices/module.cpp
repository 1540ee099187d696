// The keyboard device management module: its managed state, its commands and the
// set-up step that starts the Bluetooth LE start-up entry and the keyboard-audio
// connection supervisor.
#include "app_lib/ipc/command_table.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/murmex_devices/keymaps.h"
#include "app_lib/run.h"

namespace app_lib::murmex_devices {

void register_murmex_devices_module(AppOptions& options, MurmexDevicesOptions devices) {
  options.modules.emplace_back([devices](const AppHandle& app) {
    manage_murmex_devices(app, devices);
    if (auto table = app.try_state<ipc::CommandTable>()) register_commands(*table);
    if (auto steps = app.try_state<SetupSteps>()) {
      steps->fill("keyboard_audio_supervisor", [](const AppHandle& handle) {
        bluetooth_entry::spawn(handle);
        audio_connection_supervisor::spawn(handle);
      });
    }
  });
}

}  // namespace app_lib::murmex_devices
