// The start-up service entry of the keyboard microphone's Bluetooth LE central: its
// state in this system's own words (BlueZ on the system bus), following every change.
#include "app_lib/app_handle.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/startup_service.h"
#include "base/runtime/runtime.h"

namespace app_lib::murmex_devices::bluetooth_entry {

namespace {
namespace audio = murmex_keyboard::qv71640::audio;
using startup_service::StartupServiceStatus;

constexpr std::string_view kEntryId = "bluetooth_le";
constexpr std::string_view kEntryLabel = "Bluetooth LE (keyboard microphone)";

void mark(const AppHandle& app, int state) {
  const auto status = state == platform::ble::kStatePoweredOn ? StartupServiceStatus::ready
                      : state == platform::ble::kStateUnknown || state == platform::ble::kStateResetting
                          ? StartupServiceStatus::pending
                          : StartupServiceStatus::failed;
  startup_service::mark(app, kEntryId, kEntryLabel, status, std::string(linux_cause(state)));
}

boost::asio::awaitable<void> follow(AppHandle app, std::shared_ptr<audio::SharedCentralManager> central) {
  auto states = central->register_manager_state_listener();
  int shown = central->central().state();
  mark(app, shown);
  while (auto event = co_await states.recv()) {
    if (event->kind != audio::NativeEvent::Kind::ManagerState || event->state == shown) continue;
    shown = event->state;
    mark(app, shown);
  }
}
}  // namespace

std::string_view linux_cause(int state) {
  switch (state) {
    case platform::ble::kStateUnknown:
      return "waiting for BlueZ to answer on the system bus";
    case platform::ble::kStateResetting:
      return "the Bluetooth adapter is turning on or off";
    case platform::ble::kStateUnsupported:
      return "no Bluetooth LE: BlueZ (bluetoothd) is not running on the system bus, or no Bluetooth adapter is "
             "present";
    case platform::ble::kStateUnauthorized:
      return "no Bluetooth LE: the system bus denies this user access to BlueZ (org.bluez)";
    case platform::ble::kStatePoweredOff:
      return "the Bluetooth adapter is powered off (bluetoothctl power on)";
    case platform::ble::kStatePoweredOn:
      return "BlueZ answers and the Bluetooth adapter is powered on";
    default:
      return "BlueZ reported an unknown state";
  }
}

void spawn(const AppHandle& app) {
  auto central = devices_state(app).audio_central;
  if (!central) return;
  // Detached: the task runs until the runtime stops.
  (void)app.runtime().spawn(follow(app, std::move(central)));
}

}  // namespace app_lib::murmex_devices::bluetooth_entry
