// The one interface through which everything above the keyboard layer reaches any
// keyboard family, the platform services the drivers use, and the unsupported-operation
// rule. Every operation blocks, may run on any thread, opens its device for that one
// call and closes it before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runtime/clock.h"
#include "murmex_keyboard/driver/records.h"
#include "murmex_keyboard/qv71640/hid/protocol.h"
#include "platform/bluetooth_le.h"
#include "platform/hid.h"
#include "platform/serial_port.h"

namespace murmex_keyboard::driver {

// The services the drivers reach devices through. Not owned; they outlive the drivers.
struct KeyboardPlatform {
  platform::HidHost* hid = nullptr;
  platform::HidRegistry* hid_registry = nullptr;
  platform::serial::SerialPorts* serial = nullptr;
  platform::ble::CentralFactory* centrals = nullptr;  // one central manager per query
  platform::ble::AdapterManager* adapters = nullptr;  // adapter scans for advertisements
  base::rt::Clock* clock = nullptr;
};

// The product's services: hidapi, the Linux serial ports, no device registry (hidraw
// paths give the identity themselves), centrals and adapter scans over BlueZ, the real
// clock.
[[nodiscard]] const KeyboardPlatform& product_keyboard_platform();

struct KeyboardInfo {
  std::string name{};
  std::optional<std::string> serial_number{};  // ZMK: two lower-case hex digits per byte
  std::optional<qv71640::hid::protocol::Qv71640DeviceInfo> qv71640_device_info{};
  KeyboardProtocol protocol = KeyboardProtocol::Zmk;
};

// "protocol " + name + " does not support " + word.
[[nodiscard]] std::string unsupported_operation(KeyboardProtocol protocol, std::string_view word);

// A keyboard family's driver. Drivers hold no device state; an operation a family does
// not support answers the unsupported-operation text and touches no device (the
// defaults below; list forms succeed on an empty list and fail at their first entry).
class KeyboardDriver {
 public:
  virtual ~KeyboardDriver() = default;

  [[nodiscard]] virtual KeyboardProtocol protocol() const = 0;
  // This family's devices only.
  [[nodiscard]] virtual base::Result<std::vector<KeyboardCandidate>> scan() const = 0;
  // The static set (never the microphone flag).
  [[nodiscard]] virtual KeyboardCapabilities capabilities() const = 0;

  [[nodiscard]] virtual base::Result<KeyboardInfo> info(const KeyboardTarget& target) const;
  [[nodiscard]] virtual base::Result<KeyboardKeymap> keymap_read(const KeyboardTarget& target) const;
  // keymap_write_actions with the one pair.
  [[nodiscard]] virtual base::Status keymap_write_action(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                         std::size_t position, const KeyboardAction& action,
                                                         bool persist) const;
  // `persist` asks the device to store the change once every binding is written.
  [[nodiscard]] virtual base::Status keymap_write_actions(const KeyboardTarget& target,
                                                          const KeyboardLayerSelector& layer,
                                                          std::span<const KeymapActionWrite> actions,
                                                          bool persist) const;
  [[nodiscard]] virtual base::Status lighting_write_rgb(const KeyboardTarget& target, std::size_t key_index,
                                                        std::uint8_t red, std::uint8_t green, std::uint8_t blue) const;
  [[nodiscard]] virtual base::Status lighting_write_rgb_many(const KeyboardTarget& target,
                                                             std::span<const KeyboardRgbWrite> writes) const;
  [[nodiscard]] virtual base::Result<KeyboardKeyRgb> lighting_read_rgb(const KeyboardTarget& target,
                                                                       std::size_t key_index) const;
  [[nodiscard]] virtual base::Result<KeyboardLightingState> lighting_read(const KeyboardTarget& target) const;
  [[nodiscard]] virtual base::Result<KeyboardLightingState> lighting_set(const KeyboardTarget& target,
                                                                         const KeyboardLightingUpdate& update) const;
  [[nodiscard]] virtual base::Result<KeyboardBatteryStatus> battery_read(const KeyboardTarget& target) const;
};

// The product's process-wide driver of a family (over product_keyboard_platform()).
[[nodiscard]] const KeyboardDriver& driver_for_protocol(KeyboardProtocol protocol);

}  // namespace murmex_keyboard::driver
