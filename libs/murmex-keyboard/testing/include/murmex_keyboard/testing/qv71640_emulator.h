// A QV71640 keyboard behind the fake HID host, for tests: it checks every request it
// receives against the command-report rules, answers from its own tables (device and
// function information, key table, custom lighting, battery, microphone runtime) and
// plays scripted faults. Its replies reach every open handle; reads wait on the clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::testing {

// One request as the emulator decoded it.
struct EmulatedRequest {
  std::uint8_t command = 0;
  std::uint16_t value = 0;
  std::uint8_t length = 0;
  std::vector<std::uint8_t> payload;  // the bytes carried (none for reads)
  friend bool operator==(const EmulatedRequest&, const EmulatedRequest&) = default;
};

class Qv71640Emulator {
 public:
  static constexpr std::string_view kDefaultPath = "/dev/hidraw-qv71640";

  // Keys: 87 by default; the device information block carries the signature,
  // product 0x3297 and the key count in byte 6.
  explicit Qv71640Emulator(base::rt::Clock& clock, std::uint8_t key_count = 87);

  // Lists the command interface (0xFF55:0x0202, interface 2) on `host` under `path`, with
  // `serial_number` (over Bluetooth the kernel's: the keyboard's address).
  void attach(platform::fake::FakeHidHost& host, std::string path = std::string(kDefaultPath),
              platform::HidBusType bus = platform::HidBusType::Usb,
              std::optional<std::string> serial_number = std::nullopt);
  [[nodiscard]] const std::shared_ptr<platform::fake::FakeHidEndpoint>& endpoint() const noexcept { return endpoint_; }

  // ---- tables ----
  [[nodiscard]] std::array<std::uint8_t, 64> device_info() const;
  void set_device_info_byte(std::size_t offset, std::uint8_t value);
  [[nodiscard]] std::array<std::uint8_t, 64> function_info() const;
  void set_function_info_byte(std::size_t offset, std::uint8_t value);
  [[nodiscard]] std::array<std::uint8_t, 3> key_binding(std::size_t key) const;
  void set_key_binding(std::size_t key, std::array<std::uint8_t, 3> bytes);
  [[nodiscard]] std::array<std::uint8_t, 4> custom_lighting(std::size_t key) const;
  void set_custom_lighting(std::size_t key, std::array<std::uint8_t, 4> entry);
  void set_battery(std::vector<std::uint8_t> payload);
  // Runtime byte of 0x47: 0 idle, 2 working, anything else "other".
  void set_microphone_runtime(std::uint8_t runtime);
  [[nodiscard]] std::uint8_t microphone_runtime() const;
  // How many 0x45 the keyboard has accepted: each starts a new recording.
  [[nodiscard]] std::uint64_t microphone_starts() const;
  // A keyboard that acknowledges 0x46 but keeps recording.
  void keep_recording_after_stop(bool keep);
  // Key-table writes are acknowledged but not stored (verification then mismatches).
  void ignore_key_writes(bool ignore);

  // ---- scripted faults (each applies to the next matching request, once) ----
  // A failure status for the matching request that follows `after` matching ones.
  void fail_status(std::uint8_t command, std::optional<std::uint16_t> address = std::nullopt, std::size_t after = 0);
  // No reply at all (and no effect on the tables).
  void silence(std::uint8_t command);
  // The reply is held back until deliver_held_replies().
  void hold_reply(std::uint8_t command);
  void deliver_held_replies();
  // Before the right reply, a reply to the same command with another value (a late
  // answer to an earlier chunk).
  void late_reply_with_other_value(std::uint8_t command);
  // Before the reply, `count` unrelated input reports (a keyboard report of another collection).
  void unrelated_before_reply(std::uint8_t command, std::size_t count);
  // Reply with length byte 57 / as a 63-byte report.
  void reply_length_57(std::uint8_t command);
  void reply_63_bytes(std::uint8_t command);
  // Queues `count` unrelated input reports now, as stale traffic before a transaction.
  void queue_stale_reports(std::size_t count);
  // Every write and read fails with "device disconnected" from now on.
  void disconnect();

  // ---- record ----
  [[nodiscard]] std::vector<EmulatedRequest> requests() const;
  [[nodiscard]] std::vector<std::uint8_t> commands() const;
  void clear_requests();
  // Requests that broke the report rules, each with the rule it broke; never answered.
  [[nodiscard]] std::vector<std::string> violations() const;

 private:
  enum class FaultKind { FailStatus, Silence, Hold, LateOtherValue, Unrelated, Length57, Short63 };
  struct Fault {
    FaultKind kind;
    std::uint8_t command;
    std::optional<std::uint16_t> address;
    std::size_t count = 0;
  };

  base::Status on_write(std::span<const std::uint8_t> report);
  [[nodiscard]] std::optional<std::string> check(std::span<const std::uint8_t> report) const;
  // Applies the request to the tables; the reply's status and payload.
  std::pair<std::uint8_t, std::vector<std::uint8_t>> answer(const EmulatedRequest& request);
  [[nodiscard]] static std::vector<std::uint8_t> reply_report(const EmulatedRequest& request, std::uint8_t status,
                                                             std::span<const std::uint8_t> payload);

  std::shared_ptr<platform::fake::FakeHidEndpoint> endpoint_;
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 64> device_info_{};
  std::array<std::uint8_t, 64> function_info_{};
  std::array<std::uint8_t, 3 * 128> key_table_{};
  std::array<std::uint8_t, 4 * 96> custom_lighting_{};
  std::vector<std::uint8_t> battery_{80, 0};
  std::uint8_t runtime_ = 0;
  std::uint64_t microphone_starts_ = 0;
  std::uint8_t last_error_ = 0;
  bool keep_recording_ = false;
  bool ignore_key_writes_ = false;
  std::vector<Fault> faults_;
  std::vector<std::vector<std::uint8_t>> held_;
  std::vector<EmulatedRequest> requests_;
  std::vector<std::string> violations_;
};

}  // namespace murmex_keyboard::testing
