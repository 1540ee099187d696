// The unsupported-operation defaults of the driver interface and the product's drivers.
#include "murmex_keyboard/driver/keyboard_driver.h"

#include "murmex_keyboard/android_tv_remote/android_tv.h"
#include "murmex_keyboard/driver/qv71640_driver.h"
#include "murmex_keyboard/driver/zmk_driver.h"

namespace murmex_keyboard::driver {

std::string_view protocol_name(KeyboardProtocol protocol) noexcept {
  switch (protocol) {
    case KeyboardProtocol::Zmk:
      return "zmk";
    case KeyboardProtocol::Qv71640:
      return "qv71640";
    case KeyboardProtocol::AndroidTv:
      break;
  }
  return "android_tv";
}

std::string unsupported_operation(KeyboardProtocol protocol, std::string_view word) {
  std::string text = "protocol ";
  text.append(protocol_name(protocol)).append(" does not support ").append(word);
  return text;
}

const KeyboardPlatform& product_keyboard_platform() {
  static base::rt::RealClock clock;
  static const KeyboardPlatform platform{
      .hid = &platform::hidapi_host(),
      .hid_registry = &platform::unavailable_hid_registry(),
      .serial = &platform::serial::linux_serial_ports(),
      .centrals = &platform::ble::bluez_central_factory(),
      .adapters = &platform::ble::bluez_adapter_manager(),
      .clock = &clock,
  };
  return platform;
}

base::Result<KeyboardInfo> KeyboardDriver::info(const KeyboardTarget&) const {
  return base::fail(unsupported_operation(protocol(), "info"));
}

base::Result<KeyboardKeymap> KeyboardDriver::keymap_read(const KeyboardTarget&) const {
  return base::fail(unsupported_operation(protocol(), "keymap-read"));
}

base::Status KeyboardDriver::keymap_write_action(const KeyboardTarget& target, const KeyboardLayerSelector& layer,
                                                 std::size_t position, const KeyboardAction& action,
                                                 bool persist) const {
  const KeymapActionWrite one{.position = position, .action = action};
  return keymap_write_actions(target, layer, std::span(&one, 1), persist);
}

base::Status KeyboardDriver::keymap_write_actions(const KeyboardTarget&, const KeyboardLayerSelector&,
                                                  std::span<const KeymapActionWrite> actions, bool) const {
  if (actions.empty()) return {};
  return base::fail(unsupported_operation(protocol(), "keymap-write"));
}

base::Status KeyboardDriver::lighting_write_rgb(const KeyboardTarget&, std::size_t, std::uint8_t, std::uint8_t,
                                                std::uint8_t) const {
  return base::fail(unsupported_operation(protocol(), "lighting-write"));
}

base::Status KeyboardDriver::lighting_write_rgb_many(const KeyboardTarget&,
                                                     std::span<const KeyboardRgbWrite> writes) const {
  if (writes.empty()) return {};
  return base::fail(unsupported_operation(protocol(), "lighting-write"));
}

base::Result<KeyboardKeyRgb> KeyboardDriver::lighting_read_rgb(const KeyboardTarget&, std::size_t) const {
  return base::fail(unsupported_operation(protocol(), "lighting-read"));
}

base::Result<KeyboardLightingState> KeyboardDriver::lighting_read(const KeyboardTarget&) const {
  return base::fail(unsupported_operation(protocol(), "lighting-read-mode"));
}

base::Result<KeyboardLightingState> KeyboardDriver::lighting_set(const KeyboardTarget&,
                                                                 const KeyboardLightingUpdate&) const {
  return base::fail(unsupported_operation(protocol(), "lighting-set"));
}

base::Result<KeyboardBatteryStatus> KeyboardDriver::battery_read(const KeyboardTarget&) const {
  return base::fail(unsupported_operation(protocol(), "battery-read"));
}

const KeyboardDriver& driver_for_protocol(KeyboardProtocol protocol) {
  static const ZmkKeyboardDriver zmk(product_keyboard_platform());
  static const Qv71640KeyboardDriver qv71640(product_keyboard_platform());
  static const android_tv_remote::AndroidTvKeyboardDriver android_tv(product_keyboard_platform());
  switch (protocol) {
    case KeyboardProtocol::Zmk:
      return zmk;
    case KeyboardProtocol::Qv71640:
      return qv71640;
    case KeyboardProtocol::AndroidTv:
      break;
  }
  return android_tv;
}

}  // namespace murmex_keyboard::driver
