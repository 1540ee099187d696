// The HID input monitor of one selected physical device: every input value becomes a
// protocol-neutral `KeyboardInputEvent` (with its held-down and repeat state), and the
// device variant maps events to named controls ("voice", "back", "select" ...) with a
// mapper chosen by the device's identity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {
class HidInputMonitoring;
}  // namespace platform

namespace murmex_keyboard::input {

inline constexpr std::uint32_t kKeyboardPage = 0x07;
inline constexpr std::uint32_t kButtonPage = 0x09;
inline constexpr std::uint32_t kConsumerPage = 0x0C;

struct KeyboardInputDevice {
  std::optional<std::string> transport;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::string> physical_device_id;
  std::optional<std::string> diagnostic_path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  friend bool operator==(const KeyboardInputDevice&, const KeyboardInputDevice&) = default;
};

struct KeyboardInputMonitorOptions {
  std::optional<KeyboardInputDevice> device;
  std::chrono::nanoseconds duration{0};
  // A second interval callers may pass along; the monitor itself does not use it.
  std::chrono::nanoseconds interval{0};
};

struct KeyboardInputEvent {
  std::optional<std::string> control;  // the usage's generic name
  std::uint64_t timestamp_ms = 0;      // since the monitor started
  std::int64_t value = 0;
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  std::optional<bool> pressed;  // keyboard, button and consumer pages only
  bool repeat = false;          // a non-zero value for a usage already held down
  std::optional<std::uint32_t> report_id;
  friend bool operator==(const KeyboardInputEvent&, const KeyboardInputEvent&) = default;
};

// A semantic control; `Other` carries its own name.
struct DeviceControl {
  enum class Kind : std::uint8_t {
    Voice, Back, Tv, Power, Select, Up, Down, Left, Right, Home, Menu, VolumeUp, VolumeDown, Mute, PlayPause, Other,
  };
  Kind kind = Kind::Other;
  std::string other;  // the name of an Other control
  // "voice", "back", "tv", "power", "select", "up", "down", "left", "right", "home",
  // "menu", "volume-up", "volume-down", "mute", "play-pause", or the Other text.
  [[nodiscard]] std::string name() const;
  friend bool operator==(const DeviceControl&, const DeviceControl&) = default;
};

struct DeviceInputEvent {
  std::string control;
  KeyboardInputDevice device;
  KeyboardInputEvent event;
  DeviceControl device_control;
  friend bool operator==(const DeviceInputEvent&, const DeviceInputEvent&) = default;
};

class DeviceInputMapper {
 public:
  virtual ~DeviceInputMapper() = default;
  [[nodiscard]] virtual std::optional<DeviceControl> map(const KeyboardInputEvent& event) const = 0;
};
class GenericHidInputMapper final : public DeviceInputMapper {
 public:
  [[nodiscard]] std::optional<DeviceControl> map(const KeyboardInputEvent& event) const override;
};
// The Xiaomi Bluetooth Remote 2 Pro (vendor 0x2717, product 0x32B8).
class XiaomiRemote2ProInputMapper final : public DeviceInputMapper {
 public:
  [[nodiscard]] std::optional<DeviceControl> map(const KeyboardInputEvent& event) const override;
};

[[nodiscard]] std::optional<DeviceControl> generic_device_control(const KeyboardInputEvent& event);
[[nodiscard]] KeyboardInputEvent normalized_input_event(std::uint64_t timestamp_ms, std::uint32_t usage_page,
                                                        std::uint32_t usage, std::int64_t value, bool repeat,
                                                        std::uint32_t report_id);
// None for values that are no control (and for the all-ones usage and a keyboard-page
// usage 1 release, which are dropped first).
[[nodiscard]] std::optional<DeviceInputEvent> map_device_input_event(const KeyboardInputDevice& device,
                                                                     const KeyboardInputEvent& event);

using RawInputHandler = std::function<void(const KeyboardInputEvent&)>;
using DeviceInputHandler = std::function<void(const DeviceInputEvent&)>;

// Monitors the device's input values on the calling thread until the duration passes
// or `cancel` is set (both succeed with the number of values delivered), checking in
// slices of at most 100 ms. Errors: "macOS denied system HID event listening; grant
// Input Monitoring permission ...", the backend's open error, "macOS input backend
// found no IOHIDDevice collections for <vid>:<pid>", "macOS input event callback
// panicked" (a handler that threw).
[[nodiscard]] base::Result<std::uint64_t> monitor_input_cancellable(platform::HidInputMonitoring& hid,
                                                                    const KeyboardInputMonitorOptions& options,
                                                                    const std::atomic<bool>& cancel,
                                                                    const RawInputHandler& handler);
// As above with each event mapped; events that map to nothing are dropped. Errors also
// "semantic device input monitoring requires a selected physical device" and "input
// monitor duration must be greater than zero", before the backend is asked anything.
[[nodiscard]] base::Result<std::uint64_t> monitor_device_input_cancellable(platform::HidInputMonitoring& hid,
                                                                           const KeyboardInputMonitorOptions& options,
                                                                           const std::atomic<bool>& cancel,
                                                                           const DeviceInputHandler& handler);

}  // namespace murmex_keyboard::input
