// The QV71640 vendor HID command report (64 bytes, report id 6, CRC-16/MODBUS), the
// command table, and the records parsed from reply payloads. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "murmex_keyboard/driver/records.h"

namespace murmex_keyboard::qv71640::hid::protocol {

inline constexpr std::size_t kReportLength = 64;
inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::size_t kMaxPayload = 56;
inline constexpr std::uint8_t kReportId = 0x06;
inline constexpr std::uint8_t kStatusSuccess = 0x55;
inline constexpr std::uint8_t kStatusFailure = 0x0F;

// Command codes.
namespace cmd {
inline constexpr std::uint8_t kStartCommunication = 0x10;
inline constexpr std::uint8_t kEndCommunication = 0x11;
inline constexpr std::uint8_t kReadDeviceInfo = 0x12;
inline constexpr std::uint8_t kSetDeviceInfo = 0x13;
inline constexpr std::uint8_t kReadFunctionInfo = 0x14;
inline constexpr std::uint8_t kSetFunctionInfo = 0x15;
inline constexpr std::uint8_t kReadDefaultKeyInfo = 0x16;
inline constexpr std::uint8_t kReadKeyInfo = 0x17;
inline constexpr std::uint8_t kSetKeyInfo = 0x18;
inline constexpr std::uint8_t kReadCustomLighting = 0x19;
inline constexpr std::uint8_t kSetCustomLighting = 0x1a;
inline constexpr std::uint8_t kReadMacroInfo = 0x1b;
inline constexpr std::uint8_t kSetMacroInfo = 0x1c;
inline constexpr std::uint8_t kSyncLighting = 0x1d;
inline constexpr std::uint8_t kDisableSyncLighting = 0x1e;
inline constexpr std::uint8_t kReadBattery = 0x1f;
inline constexpr std::uint8_t kReset = 0x20;
inline constexpr std::uint8_t kReadLightingMatrix = 0x21;
inline constexpr std::uint8_t kGetSerialNumber = 0x22;
inline constexpr std::uint8_t kReadCurrentProfile = 0x30;
inline constexpr std::uint8_t kSetCurrentProfile = 0x31;
inline constexpr std::uint8_t kSendScreenControlInfo = 0x40;
inline constexpr std::uint8_t kSendScreenControlData = 0x41;
inline constexpr std::uint8_t kStartMicrophone = 0x45;
inline constexpr std::uint8_t kStopMicrophone = 0x46;
inline constexpr std::uint8_t kReadMicrophoneStatus = 0x47;
}  // namespace cmd

// The English name of a known command ("read_battery"), none for any other code.
[[nodiscard]] std::optional<std::string_view> command_name(std::uint8_t code) noexcept;
[[nodiscard]] bool is_known_command(std::uint8_t code) noexcept;
// 0x45, 0x46 and 0x47 carry no checksum.
[[nodiscard]] constexpr bool is_microphone_command(std::uint8_t code) noexcept {
  return code >= cmd::kStartMicrophone && code <= cmd::kReadMicrophoneStatus;
}

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final xor).
[[nodiscard]] std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF) noexcept;
// The checksum of a request: over command, value (little-endian), length byte and the
// payload the request carries; 0 for the microphone commands.
[[nodiscard]] std::uint16_t command_crc16(std::uint8_t command, std::uint16_t value, std::uint8_t length,
                                          std::span<const std::uint8_t> payload) noexcept;

// The 64-byte command report, for requests and replies alike. For read requests the
// payload is empty and `length` is the number of bytes asked for.
struct Qv71640CommandPacket {
  std::uint8_t report_id = kReportId;
  std::uint8_t command = 0;
  std::uint16_t value = 0;
  std::uint8_t length = 0;
  std::uint16_t crc = 0;
  std::uint8_t status = 0;
  std::vector<std::uint8_t> payload;

  // A request carrying `payload`. Error: "QV71640 command payload is too large: {} > 56".
  [[nodiscard]] static base::Result<Qv71640CommandPacket> request(std::uint8_t command, std::uint16_t value,
                                                                  std::span<const std::uint8_t> payload);
  // A read request: no payload, `length` bytes asked for, checksum over the header.
  [[nodiscard]] static Qv71640CommandPacket read_request(std::uint8_t command, std::uint16_t value,
                                                         std::uint8_t length);
  // A report as received. Errors: too short (< 64 bytes), length byte above 56.
  [[nodiscard]] static base::Result<Qv71640CommandPacket> decode(std::span<const std::uint8_t> bytes);
  // The report as written: fields as carried, payload, zeros up to 64 bytes. The
  // payload must hold at most 56 bytes (request() and decode() ensure it).
  [[nodiscard]] std::array<std::uint8_t, kReportLength> encode() const;

  friend bool operator==(const Qv71640CommandPacket&, const Qv71640CommandPacket&) = default;
};

// The 64-byte device-information block.
struct Qv71640DeviceInfo {
  std::array<std::uint8_t, 64> raw{};
  bool signature_valid = false;
  std::uint16_t product_id = 0;
  std::uint8_t fallback_key_count = 0;
  std::uint8_t byte_5 = 0;
  std::uint8_t key_count = 0;
  std::uint8_t byte_9 = 0;
  std::uint8_t byte_9_class = 0;
  std::uint16_t word_10 = 0;
  std::array<std::uint8_t, 4> bytes_12_15{};

  [[nodiscard]] static base::Result<Qv71640DeviceInfo> parse(std::span<const std::uint8_t> bytes);
  // The key count every key-table and lighting operation uses, at most 128.
  [[nodiscard]] std::size_t effective_key_count() const noexcept;
};

// One key's binding as the key table stores it (three bytes at 3 × key_index).
struct Qv71640KeyBinding {
  std::size_t key_index = 0;
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 2> data{};

  [[nodiscard]] std::array<std::uint8_t, 3> bytes() const noexcept { return {kind, data[0], data[1]}; }
  // The label text of the binding ("kb 0x00 0x04", "media 0x00e9", "type=0x99 data=0x0201").
  [[nodiscard]] std::string display() const;
  friend bool operator==(const Qv71640KeyBinding&, const Qv71640KeyBinding&) = default;
};

// The bindings in key order.
struct Qv71640Keymap {
  std::vector<Qv71640KeyBinding> bindings;
  // Consecutive 3-byte groups, group n the binding of key n; an incomplete last group is dropped.
  [[nodiscard]] static Qv71640Keymap parse(std::span<const std::uint8_t> bytes);
};

struct Qv71640BatteryStatus {
  std::vector<std::uint8_t> raw;
  std::uint8_t percent = 0;
  bool has_status_byte = false;
  std::uint8_t status_byte = 0;
  std::optional<bool> charging;

  [[nodiscard]] static base::Result<Qv71640BatteryStatus> parse(std::span<const std::uint8_t> bytes);
};

enum class MicrophoneControlMode : std::uint8_t { Disabled = 0, Keyboard = 1, Host = 2 };
enum class MicrophoneRuntime : std::uint8_t { Idle, Working, Other };

struct Qv71640MicrophoneStatus {
  std::uint8_t runtime_raw = 0;
  MicrophoneRuntime runtime = MicrophoneRuntime::Idle;
  std::uint8_t last_error = 0;
  std::uint8_t trigger_index = 0;
  MicrophoneControlMode control_mode = MicrophoneControlMode::Disabled;

  [[nodiscard]] static base::Result<Qv71640MicrophoneStatus> parse(std::span<const std::uint8_t> bytes);
};

// The 64-byte function-information block, kept whole so that a write sends back every
// byte it did not change.
class Qv71640FunctionInfo {
 public:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kEffectOffset = 1;
  static constexpr std::size_t kMicrophoneModeOffset = 31;
  static constexpr std::uint8_t kEffectCustom = 17;
  static constexpr std::uint8_t kEffectOff = 18;

  Qv71640FunctionInfo() = default;
  explicit Qv71640FunctionInfo(const std::array<std::uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}
  // Error: "QV71640 function info is too short: {} < 64".
  [[nodiscard]] static base::Result<Qv71640FunctionInfo> from_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::uint8_t byte(std::size_t offset) const noexcept { return bytes_[offset]; }
  void set_byte(std::size_t offset, std::uint8_t value) noexcept { bytes_[offset] = value; }
  [[nodiscard]] std::uint16_t u16(std::size_t offset) const noexcept;
  void set_u16(std::size_t offset, std::uint16_t value) noexcept;

  [[nodiscard]] std::uint8_t effect() const noexcept { return bytes_[kEffectOffset]; }
  [[nodiscard]] std::uint8_t microphone_mode() const noexcept { return bytes_[kMicrophoneModeOffset]; }
  // Backlight-off times (2.4 GHz, Bluetooth, USB) at offsets 15, 19, 23.
  [[nodiscard]] std::array<std::uint16_t, 3> off_led_time_seconds() const noexcept;
  void set_off_led_time_seconds(std::uint16_t g24, std::uint16_t ble, std::uint16_t usb) noexcept;
  // Applies a main-lighting change in place; the first failing check ends it (bytes
  // changed before stay changed).
  [[nodiscard]] base::Status apply_main_lighting_update(const driver::KeyboardLightingUpdate& update);
  // The block as it may be written: effect 18 (off) is read-only and goes out as 17.
  [[nodiscard]] Qv71640FunctionInfo normalized_for_write() const noexcept;

  friend bool operator==(const Qv71640FunctionInfo&, const Qv71640FunctionInfo&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace murmex_keyboard::qv71640::hid::protocol
