// The command report codec, the checksum, the command table and the reply parsers.
#include "murmex_keyboard/qv71640/hid/protocol.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace murmex_keyboard::qv71640::hid::protocol {
namespace {

struct NamedCommand {
  std::uint8_t code;
  std::string_view name;
};

constexpr std::array<NamedCommand, 26> kCommands{{
    {0x10, "start_communication"},     {0x11, "end_communication"},     {0x12, "read_device_info"},
    {0x13, "set_device_info"},         {0x14, "read_function_info"},    {0x15, "set_function_info"},
    {0x16, "read_default_key_info"},   {0x17, "read_key_info"},         {0x18, "set_key_info"},
    {0x19, "read_custom_lighting"},    {0x1a, "set_custom_lighting"},   {0x1b, "read_macro_info"},
    {0x1c, "set_macro_info"},          {0x1d, "sync_lighting"},         {0x1e, "disable_sync_lighting"},
    {0x1f, "read_battery"},            {0x20, "reset"},                 {0x21, "read_lighting_matrix"},
    {0x22, "get_serial_number"},       {0x30, "read_current_profile"},  {0x31, "set_current_profile"},
    {0x40, "send_screen_control_info"}, {0x41, "send_screen_control_data"}, {0x45, "start_microphone"},
    {0x46, "stop_microphone"},         {0x47, "read_microphone_status"},
}};

constexpr std::uint16_t le16(std::uint8_t lo, std::uint8_t hi) noexcept {
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

base::Status range_check(std::string_view what, std::uint8_t value, std::uint8_t largest) {
  if (value <= largest) return {};
  return base::fail(fmt::format("QV71640 light {} out of range: {}. Use 0..={}.", what, value, largest));
}

}  // namespace

std::optional<std::string_view> command_name(std::uint8_t code) noexcept {
  for (const NamedCommand& c : kCommands) {
    if (c.code == code) return c.name;
  }
  return std::nullopt;
}

bool is_known_command(std::uint8_t code) noexcept { return command_name(code).has_value(); }

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
  // Byte-wise over a table of the reflected polynomial 0xA001.
  static constexpr auto kTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? (c >> 1) ^ 0xA001U : c >> 1;
      table[i] = static_cast<std::uint16_t>(c);
    }
    return table;
  }();
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFFU]);
  return crc;
}

std::uint16_t command_crc16(std::uint8_t command, std::uint16_t value, std::uint8_t length,
                            std::span<const std::uint8_t> payload) noexcept {
  if (is_microphone_command(command)) return 0;
  const std::array<std::uint8_t, 4> header{command, static_cast<std::uint8_t>(value & 0xFF),
                                           static_cast<std::uint8_t>(value >> 8), length};
  return crc16_modbus(payload, crc16_modbus(header));
}

// ---- packet ----

base::Result<Qv71640CommandPacket> Qv71640CommandPacket::request(std::uint8_t command, std::uint16_t value,
                                                                 std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return base::fail(fmt::format("QV71640 command payload is too large: {} > {}", payload.size(), kMaxPayload));
  }
  Qv71640CommandPacket p;
  p.command = command;
  p.value = value;
  p.length = static_cast<std::uint8_t>(payload.size());
  p.payload.assign(payload.begin(), payload.end());
  p.crc = command_crc16(command, value, p.length, payload);
  return p;
}

Qv71640CommandPacket Qv71640CommandPacket::read_request(std::uint8_t command, std::uint16_t value,
                                                        std::uint8_t length) {
  Qv71640CommandPacket p;
  p.command = command;
  p.value = value;
  p.length = length;
  p.crc = command_crc16(command, value, length, {});
  return p;
}

base::Result<Qv71640CommandPacket> Qv71640CommandPacket::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kReportLength) {
    return base::fail(fmt::format("QV71640 command report is too short: {} < {}", bytes.size(), kReportLength));
  }
  if (bytes[4] > kMaxPayload) {
    return base::fail(fmt::format("QV71640 command response length is too large: {} > {}", bytes[4], kMaxPayload));
  }
  Qv71640CommandPacket p;
  p.report_id = bytes[0];
  p.command = bytes[1];
  p.value = le16(bytes[2], bytes[3]);
  p.length = bytes[4];
  p.crc = le16(bytes[5], bytes[6]);
  p.status = bytes[7];
  p.payload.assign(bytes.begin() + kHeaderLength, bytes.begin() + kHeaderLength + p.length);
  return p;
}

std::array<std::uint8_t, kReportLength> Qv71640CommandPacket::encode() const {
  std::array<std::uint8_t, kReportLength> out{};
  out[0] = report_id;
  out[1] = command;
  out[2] = static_cast<std::uint8_t>(value & 0xFF);
  out[3] = static_cast<std::uint8_t>(value >> 8);
  out[4] = length;
  out[5] = static_cast<std::uint8_t>(crc & 0xFF);
  out[6] = static_cast<std::uint8_t>(crc >> 8);
  out[7] = status;
  const std::size_t n = std::min(payload.size(), kMaxPayload);
  if (n != 0) std::memcpy(out.data() + kHeaderLength, payload.data(), n);
  return out;
}

// ---- records ----

base::Result<Qv71640DeviceInfo> Qv71640DeviceInfo::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 64) return base::fail(fmt::format("QV71640 device info is too short: {} < {}", bytes.size(), 64));
  Qv71640DeviceInfo info;
  std::copy_n(bytes.begin(), 64, info.raw.begin());
  info.signature_valid = bytes[0] == 0xAA && bytes[1] == 0xBB;
  info.product_id = le16(bytes[2], bytes[3]);
  info.fallback_key_count = bytes[4];
  info.byte_5 = bytes[5];
  info.key_count = bytes[6];
  info.byte_9 = bytes[9];
  info.byte_9_class = std::min<std::uint8_t>(bytes[9], 4);
  info.word_10 = le16(bytes[10], bytes[11]);
  std::copy_n(bytes.begin() + 12, 4, info.bytes_12_15.begin());
  return info;
}

std::size_t Qv71640DeviceInfo::effective_key_count() const noexcept {
  if (key_count != 0) return std::min<std::size_t>(key_count, 128);
  if (fallback_key_count >= 1 && fallback_key_count <= 127) return fallback_key_count;
  return 128;
}

std::string Qv71640KeyBinding::display() const {
  const std::uint16_t word = le16(data[0], data[1]);
  switch (kind) {
    case 0x10: return fmt::format("kb 0x{:02x} 0x{:02x}", data[0], data[1]);
    case 0x11: return fmt::format("kb-tap 0x{:02x} 0x{:02x}", data[0], data[1]);
    case 0x20: return fmt::format("media 0x{:04x}", word);
    case 0x30: return fmt::format("system 0x{:04x}", word);
    case 0x40: return fmt::format("mouse 0x{:02x}", data[0]);
    case 0x50: return fmt::format("macro {} mode=0x{:02x}", data[0], data[1]);
    case 0x51: return fmt::format("macro {} count={}", data[0], data[1]);
    case 0x60: return fmt::format("function 0x{:04x}", word);
    case 0x61: return "text-output";
    case 0x70: return fmt::format("fn-combo 0x{:04x}", word);
    default: return fmt::format("type=0x{:02x} data=0x{:04x}", kind, word);
  }
}

Qv71640Keymap Qv71640Keymap::parse(std::span<const std::uint8_t> bytes) {
  Qv71640Keymap keymap;
  keymap.bindings.reserve(bytes.size() / 3);
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    keymap.bindings.push_back(Qv71640KeyBinding{i / 3, bytes[i], {bytes[i + 1], bytes[i + 2]}});
  }
  return keymap;
}

base::Result<Qv71640BatteryStatus> Qv71640BatteryStatus::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::fail("QV71640 battery status is too short: 0 < 1");
  if (bytes[0] > 100) return base::fail(fmt::format("QV71640 battery percentage out of range: {}. Use 0..=100.", bytes[0]));
  Qv71640BatteryStatus status;
  status.raw.assign(bytes.begin(), bytes.end());
  status.percent = bytes[0];
  status.has_status_byte = bytes.size() > 1;
  if (status.has_status_byte) {
    status.status_byte = bytes[1];
    status.charging = bytes[1] == 1;
  }
  return status;
}

base::Result<Qv71640MicrophoneStatus> Qv71640MicrophoneStatus::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) {
    return base::fail(fmt::format("QV71640 microphone status is too short: {} < {}", bytes.size(), 4));
  }
  if (bytes[3] > 2) return base::fail(fmt::format("unknown QV71640 microphone control mode: {}", bytes[3]));
  Qv71640MicrophoneStatus status;
  status.runtime_raw = bytes[0];
  status.runtime = bytes[0] == 0   ? MicrophoneRuntime::Idle
                   : bytes[0] == 2 ? MicrophoneRuntime::Working
                                   : MicrophoneRuntime::Other;
  status.last_error = bytes[1];
  status.trigger_index = bytes[2];
  status.control_mode = static_cast<MicrophoneControlMode>(bytes[3]);
  return status;
}

// ---- function information ----

base::Result<Qv71640FunctionInfo> Qv71640FunctionInfo::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSize) {
    return base::fail(fmt::format("QV71640 function info is too short: {} < {}", bytes.size(), kSize));
  }
  std::array<std::uint8_t, kSize> block{};
  std::copy_n(bytes.begin(), kSize, block.begin());
  return Qv71640FunctionInfo(block);
}

std::uint16_t Qv71640FunctionInfo::u16(std::size_t offset) const noexcept {
  return le16(bytes_[offset], bytes_[offset + 1]);
}

void Qv71640FunctionInfo::set_u16(std::size_t offset, std::uint16_t value) noexcept {
  bytes_[offset] = static_cast<std::uint8_t>(value & 0xFF);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::array<std::uint16_t, 3> Qv71640FunctionInfo::off_led_time_seconds() const noexcept {
  return {u16(15), u16(19), u16(23)};
}

void Qv71640FunctionInfo::set_off_led_time_seconds(std::uint16_t g24, std::uint16_t ble, std::uint16_t usb) noexcept {
  set_u16(15, g24);
  set_u16(19, ble);
  set_u16(23, usb);
}

base::Status Qv71640FunctionInfo::apply_main_lighting_update(const driver::KeyboardLightingUpdate& update) {
  if ((update.effect && *update.effect == kEffectOff) || (update.enabled && !*update.enabled)) {
    return base::fail("QV71640 main lighting effect 18 is read-only and cannot be written");
  }
  if (update.effect) {
    if (*update.effect > kEffectOff) {
      return base::fail(fmt::format("QV71640 light effect out of range: {}. Use 0..={}.", *update.effect, kEffectOff));
    }
    bytes_[1] = *update.effect;
  }
  if (update.brightness) {
    if (auto ok = range_check("brightness", *update.brightness, 99); !ok) return ok;
    bytes_[2] = *update.brightness;
  }
  if (update.speed) {
    if (auto ok = range_check("speed", *update.speed, 4); !ok) return ok;
    bytes_[3] = *update.speed;
  }
  if (update.direction) {
    if (auto ok = range_check("direction", *update.direction, 1); !ok) return ok;
    bytes_[4] = *update.direction;
  }
  if (update.color_index) {
    if (auto ok = range_check("color index", *update.color_index, 8); !ok) return ok;
    bytes_[9] = *update.color_index;
    if (!update.rgb && !update.color_mode) bytes_[5] = *update.color_index == 8 ? 1 : 0;
  }
  if (update.rgb) {
    bytes_[5] = 0;
    bytes_[6] = update.rgb->red;
    bytes_[7] = update.rgb->green;
    bytes_[8] = update.rgb->blue;
  }
  if (update.color_mode) {
    if (auto ok = range_check("color mode", *update.color_mode, 1); !ok) return ok;
    bytes_[5] = *update.color_mode;
  }
  if ((update.color_index || update.rgb || update.color_mode) && bytes_[1] == kEffectOff) bytes_[1] = kEffectCustom;
  if (update.enabled && bytes_[1] == kEffectOff) bytes_[1] = kEffectCustom;
  if (update.led_off_seconds) {
    const auto& t = *update.led_off_seconds;
    set_off_led_time_seconds(t[0], t[1], t[2]);
  }
  if (update.sleep_seconds) {
    set_u16(17, (*update.sleep_seconds)[0]);
    set_u16(21, (*update.sleep_seconds)[1]);
  }
  return {};
}

Qv71640FunctionInfo Qv71640FunctionInfo::normalized_for_write() const noexcept {
  Qv71640FunctionInfo copy = *this;
  if (copy.bytes_[kEffectOffset] == kEffectOff) copy.bytes_[kEffectOffset] = kEffectCustom;
  return copy;
}

}  // namespace murmex_keyboard::qv71640::hid::protocol
