// The HID input monitor loop, its per-value callback (serial filter, held-down set),
// the generic usage names and the two device mappers.
#include "murmex_keyboard/input/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "platform/hid_input_monitor.h"

namespace murmex_keyboard::input {
namespace {

// Cancellation and the deadline are looked at after at most this long.
constexpr std::chrono::milliseconds kSlice{100};

constexpr std::uint16_t kXiaomiVendor = 0x2717;
constexpr std::uint16_t kXiaomiRemote2Pro = 0x32B8;

bool has_press_state(std::uint32_t page) {
  return page == kKeyboardPage || page == kButtonPage || page == kConsumerPage;
}

std::optional<std::string_view> generic_usage_name(std::uint32_t page, std::uint32_t usage) {
  if (page == kConsumerPage) {
    switch (usage) {
      case 0x40: return "menu";
      case 0xB0: return "play";
      case 0xB1: return "pause";
      case 0xB5: return "next";
      case 0xB6: return "previous";
      case 0xB7: return "stop";
      case 0xCD: return "play_pause";
      case 0xCF: return "voice_command";
      case 0xE2: return "mute";
      case 0xE9: return "volume_up";
      case 0xEA: return "volume_down";
      case 0x221: return "search";
      case 0x223: return "home";
      case 0x224: return "back";
      default: return std::nullopt;
    }
  }
  if (page == kKeyboardPage) {
    switch (usage) {
      case 0x28: case 0x58: return "select";
      case 0x29: case 0x2A: return "back";
      case 0x3E: return "f5";
      case 0x4F: return "right";
      case 0x50: return "left";
      case 0x51: return "down";
      case 0x52: return "up";
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

DeviceControl control(DeviceControl::Kind kind) { return DeviceControl{kind, {}}; }

std::string ids_text(const KeyboardInputDevice& device) {
  return fmt::format("{:04x}:{:04x}", device.vendor_id, device.product_id);
}

// The serial-number filter: a string must equal it, a number in decimal must; an
// unreadable property or one of another type lets the value through.
bool serial_matches(const std::string& filter, const platform::HidSerialProperty& serial) {
  if (const auto* text = std::get_if<std::string>(&serial)) return *text == filter;
  if (const auto* number = std::get_if<std::int64_t>(&serial)) return std::to_string(*number) == filter;
  return true;
}

base::Status check_options(const KeyboardInputMonitorOptions& options) {
  if (!options.device) return base::fail("semantic device input monitoring requires a selected physical device");
  if (options.duration <= std::chrono::nanoseconds::zero()) {
    return base::fail("input monitor duration must be greater than zero");
  }
  return {};
}

}  // namespace

std::string DeviceControl::name() const {
  switch (kind) {
    case Kind::Voice: return "voice";
    case Kind::Back: return "back";
    case Kind::Tv: return "tv";
    case Kind::Power: return "power";
    case Kind::Select: return "select";
    case Kind::Up: return "up";
    case Kind::Down: return "down";
    case Kind::Left: return "left";
    case Kind::Right: return "right";
    case Kind::Home: return "home";
    case Kind::Menu: return "menu";
    case Kind::VolumeUp: return "volume-up";
    case Kind::VolumeDown: return "volume-down";
    case Kind::Mute: return "mute";
    case Kind::PlayPause: return "play-pause";
    case Kind::Other: return other;
  }
  return other;
}

std::optional<DeviceControl> generic_device_control(const KeyboardInputEvent& event) {
  using K = DeviceControl::Kind;
  if (event.usage_page == kKeyboardPage) {
    switch (event.usage) {
      case 0x28: case 0x58: return control(K::Select);
      case 0x29: case 0x2A: return control(K::Back);
      case 0x3E: return DeviceControl{K::Other, "f5"};
      case 0x4F: return control(K::Right);
      case 0x50: return control(K::Left);
      case 0x51: return control(K::Down);
      case 0x52: return control(K::Up);
      case 0x66: return control(K::Power);
      default: return std::nullopt;
    }
  }
  if (event.usage_page == kConsumerPage) {
    switch (event.usage) {
      case 0x40: return control(K::Menu);
      case 0xCD: return control(K::PlayPause);
      case 0xCF: return control(K::Voice);
      case 0xE2: return control(K::Mute);
      case 0xE9: return control(K::VolumeUp);
      case 0xEA: return control(K::VolumeDown);
      case 0x223: return control(K::Home);
      case 0x224: return control(K::Back);
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<DeviceControl> GenericHidInputMapper::map(const KeyboardInputEvent& event) const {
  return generic_device_control(event);
}

std::optional<DeviceControl> XiaomiRemote2ProInputMapper::map(const KeyboardInputEvent& event) const {
  using K = DeviceControl::Kind;
  if (event.usage_page == kKeyboardPage) {
    switch (event.usage) {
      case 0x35: return control(K::Tv);
      case 0x3E: return control(K::Voice);
      case 0x66: return control(K::Power);
      case 0xF1: return control(K::Back);
      default: break;
    }
  }
  return generic_device_control(event);
}

KeyboardInputEvent normalized_input_event(std::uint64_t timestamp_ms, std::uint32_t usage_page, std::uint32_t usage,
                                          std::int64_t value, bool repeat, std::uint32_t report_id) {
  KeyboardInputEvent event;
  if (auto name = generic_usage_name(usage_page, usage)) event.control = std::string(*name);
  event.timestamp_ms = timestamp_ms;
  event.value = value;
  event.usage_page = usage_page;
  event.usage = usage;
  if (has_press_state(usage_page)) event.pressed = value != 0;
  event.repeat = repeat;
  if (report_id != 0) event.report_id = report_id;
  return event;
}

std::optional<DeviceInputEvent> map_device_input_event(const KeyboardInputDevice& device,
                                                       const KeyboardInputEvent& event) {
  if (event.usage == 0xFFFFFFFFu) return std::nullopt;
  if (event.usage_page == kKeyboardPage && event.usage == 1 && event.value == 0) return std::nullopt;
  static const GenericHidInputMapper generic;
  static const XiaomiRemote2ProInputMapper xiaomi;
  const DeviceInputMapper& mapper = device.vendor_id == kXiaomiVendor && device.product_id == kXiaomiRemote2Pro
                                        ? static_cast<const DeviceInputMapper&>(xiaomi)
                                        : generic;
  auto mapped = mapper.map(event);
  if (!mapped) return std::nullopt;
  return DeviceInputEvent{mapped->name(), device, event, std::move(*mapped)};
}

base::Result<std::uint64_t> monitor_input_cancellable(platform::HidInputMonitoring& hid,
                                                      const KeyboardInputMonitorOptions& options,
                                                      const std::atomic<bool>& cancel,
                                                      const RawInputHandler& handler) {
  if (auto ok = check_options(options); !ok) return std::unexpected(ok.error());
  const auto& device = *options.device;
  if (hid.check_listen_access() == platform::HidListenAccess::Denied) {
    return base::fail(
        "macOS denied system HID event listening; grant Input Monitoring permission to this terminal/app in System "
        "Settings > Privacy & Security, then restart it");
  }
  platform::HidInputMatching matching{device.vendor_id, device.product_id, std::nullopt};
  if (device.physical_device_id) {
    auto trimmed = base::text::trim(*device.physical_device_id);
    if (!trimmed.empty()) matching.physical_device_id = std::string(trimmed);
  }

  // The callback context: used only on this thread, while the slices run.
  const auto started = std::chrono::steady_clock::now();
  std::set<std::pair<std::uint32_t, std::uint32_t>> held;
  const std::string serial_filter = device.serial_number.value_or("");
  bool failed = false;
  std::uint64_t delivered = 0;
  auto on_value = [&](const platform::HidInputValue& v) {
    if (failed) return;
    if (!serial_filter.empty() && !serial_matches(serial_filter, v.serial)) return;
    bool repeat = false;
    if (has_press_state(v.usage_page)) {
      if (v.value != 0) {
        repeat = !held.emplace(v.usage_page, v.usage).second;
      } else {
        held.erase({v.usage_page, v.usage});
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               started);
    auto event = normalized_input_event(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                        v.usage_page, v.usage, v.value, repeat, v.report_id);
    try {
      handler(event);
    } catch (...) {
      failed = true;  // contained: the loop stops at its next check
      return;
    }
    ++delivered;
  };

  auto manager = hid.open(matching, on_value);
  if (!manager) return std::unexpected(manager.error());
  if ((*manager)->attach_and_count_devices() == 0) {
    return base::fail("macOS input backend found no IOHIDDevice collections for " + ids_text(device));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.duration;
  while (!failed && !cancel.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    (*manager)->run_slice(std::min<std::chrono::nanoseconds>(kSlice, deadline - now));
  }
  manager->reset();
  if (failed) return base::fail("macOS input event callback panicked");
  return delivered;
}

base::Result<std::uint64_t> monitor_device_input_cancellable(platform::HidInputMonitoring& hid,
                                                             const KeyboardInputMonitorOptions& options,
                                                             const std::atomic<bool>& cancel,
                                                             const DeviceInputHandler& handler) {
  if (auto ok = check_options(options); !ok) return std::unexpected(ok.error());
  const auto& device = *options.device;
  return monitor_input_cancellable(hid, options, cancel, [&](const KeyboardInputEvent& event) {
    if (auto mapped = map_device_input_event(device, event)) handler(*mapped);
  });
}

}  // namespace murmex_keyboard::input
