// Records the keyboard drivers take and return, shared by every device family.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murmex_keyboard/semantic.h"

namespace murmex_keyboard::driver {

using semantic::KeyboardAction;
using semantic::KeyboardRawBinding;

// The device family, in family order.
enum class KeyboardProtocol : std::uint8_t { Zmk, Qv71640, AndroidTv };
// "zmk", "qv71640", "android_tv".
[[nodiscard]] std::string_view protocol_name(KeyboardProtocol protocol) noexcept;

// The device selector of driver operations.
struct AutoTarget {
  friend bool operator==(const AutoTarget&, const AutoTarget&) = default;
};
struct UsbTarget {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  friend bool operator==(const UsbTarget&, const UsbTarget&) = default;
};
struct SerialPortTarget {
  std::string path{};
  friend bool operator==(const SerialPortTarget&, const SerialPortTarget&) = default;
};
struct HidPathTarget {
  std::string path{};
  friend bool operator==(const HidPathTarget&, const HidPathTarget&) = default;
};
using KeyboardTarget = std::variant<AutoTarget, UsbTarget, SerialPortTarget, HidPathTarget>;

struct KeyboardCapabilities {
  bool input_monitoring = false;
  bool keymap = false;
  bool lighting = false;
  bool battery = false;
  bool microphone = false;
  friend bool operator==(const KeyboardCapabilities&, const KeyboardCapabilities&) = default;
};

inline constexpr std::string_view kQv71640MicrophoneService = "0000fff0-0000-1000-8000-00805f9b34fb";

struct KeyboardMicrophoneCapability {
  std::optional<std::string> peripheral_id{};
  std::optional<std::string> service_uuid{};
  bool supported = false;
  friend bool operator==(const KeyboardMicrophoneCapability&, const KeyboardMicrophoneCapability&) = default;
};

// One device a scan found.
struct KeyboardCandidate {
  std::string transport{};  // "usb", "bluetooth", ...; compared ignoring ASCII case
  std::string selector{};   // "--protocol zmk --usb 1d50:615e", "--protocol qv71640 --path ..."
  std::vector<std::string> usages{};  // "ff55:0202", sorted, no duplicates
  std::string path{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};
  std::optional<std::string> display_name{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> platform_id{};
  KeyboardMicrophoneCapability microphone{};
  std::optional<std::int32_t> interface_number{};
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  KeyboardCapabilities capabilities{};
  KeyboardProtocol protocol = KeyboardProtocol::Zmk;
  friend bool operator==(const KeyboardCandidate&, const KeyboardCandidate&) = default;
};

struct KeyboardKeyBinding {
  std::size_t position = 0;
  std::string label{};
  std::optional<KeyboardAction> action{};
  KeyboardRawBinding raw{};
  friend bool operator==(const KeyboardKeyBinding&, const KeyboardKeyBinding&) = default;
};

struct KeyboardKeymapLayer {
  std::size_t index = 0;
  std::optional<std::uint32_t> id{};
  std::string name{};
  std::vector<KeyboardKeyBinding> bindings{};
  friend bool operator==(const KeyboardKeymapLayer&, const KeyboardKeymapLayer&) = default;
};

struct KeyboardKeymap {
  std::vector<KeyboardKeymapLayer> layers{};
  KeyboardProtocol protocol = KeyboardProtocol::Zmk;
  friend bool operator==(const KeyboardKeymap&, const KeyboardKeymap&) = default;
};

// The layer of a keymap write: its position in the keymap, or the firmware's identifier.
struct LayerIndex {
  std::size_t index = 0;
  friend bool operator==(const LayerIndex&, const LayerIndex&) = default;
};
struct LayerId {
  std::uint32_t id = 0;
  friend bool operator==(const LayerId&, const LayerId&) = default;
};
using KeyboardLayerSelector = std::variant<LayerIndex, LayerId>;

// One (key position, action) pair of a keymap write.
struct KeymapActionWrite {
  std::size_t position = 0;
  KeyboardAction action{};
  friend bool operator==(const KeymapActionWrite&, const KeymapActionWrite&) = default;
};

struct KeyboardRgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const KeyboardRgb&, const KeyboardRgb&) = default;
};

// A change of a keyboard's main lighting; an absent field leaves the keyboard's value.
struct KeyboardLightingUpdate {
  std::optional<std::array<std::uint16_t, 3>> led_off_seconds{};  // 2.4 GHz, Bluetooth, USB
  std::optional<std::array<std::uint16_t, 2>> sleep_seconds{};    // 2.4 GHz, Bluetooth
  std::optional<std::uint8_t> effect{};
  std::optional<std::uint8_t> brightness{};
  std::optional<std::uint8_t> speed{};
  std::optional<std::uint8_t> direction{};
  std::optional<std::uint8_t> color_mode{};
  std::optional<KeyboardRgb> rgb{};
  std::optional<std::uint8_t> color_index{};
  std::optional<bool> enabled{};
  friend bool operator==(const KeyboardLightingUpdate&, const KeyboardLightingUpdate&) = default;
};

// The colour of one key.
struct KeyboardRgbWrite {
  std::size_t key_index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const KeyboardRgbWrite&, const KeyboardRgbWrite&) = default;
};

struct KeyboardKeyRgb {
  std::size_t key_index = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::string hex{};  // "#rrggbb", lower case
  friend bool operator==(const KeyboardKeyRgb&, const KeyboardKeyRgb&) = default;
};

// A keyboard's main lighting.
struct KeyboardLightingState {
  std::optional<std::array<std::uint16_t, 3>> led_off_seconds{};  // 2.4 GHz, Bluetooth, USB
  std::optional<std::array<std::uint16_t, 2>> sleep_seconds{};    // 2.4 GHz, Bluetooth
  bool enabled = false;
  std::optional<std::uint8_t> effect{};
  std::uint8_t brightness = 0;
  std::uint8_t speed = 0;
  std::uint8_t direction = 0;
  std::uint8_t color_mode = 0;
  KeyboardRgb rgb{};
  std::uint8_t color_index = 0;
  friend bool operator==(const KeyboardLightingState&, const KeyboardLightingState&) = default;
};

struct KeyboardBatteryStatus {
  std::vector<std::uint8_t> raw{};
  bool has_status_byte = false;
  std::uint8_t status_byte = 0;
  KeyboardProtocol protocol = KeyboardProtocol::Qv71640;
  std::optional<bool> charging{};
  std::uint8_t percent = 0;
  friend bool operator==(const KeyboardBatteryStatus&, const KeyboardBatteryStatus&) = default;
};

}  // namespace murmex_keyboard::driver
