// The QV71640 command-interface client: listing and opening the vendor HID interface,
// command exchanges and transactions, chunked table reads and writes, the function-
// information block, key bindings, per-key lighting, battery and the microphone
// commands. Every operation blocks and answers a value or an error text.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/runtime/clock.h"
#include "murmex_keyboard/driver/records.h"
#include "murmex_keyboard/qv71640/hid/protocol.h"
#include "platform/hid.h"

namespace murmex_keyboard::qv71640::hid {

using protocol::Qv71640BatteryStatus;
using protocol::Qv71640CommandPacket;
using protocol::Qv71640FunctionInfo;
using protocol::Qv71640KeyBinding;
using protocol::Qv71640Keymap;
using protocol::Qv71640MicrophoneStatus;

// One HID interface that can carry QV71640 commands.
struct Qv71640HidCandidate {
  std::string transport;  // "usb" or "bluetooth"
  std::string path;       // UTF-8, invalid sequences replaced
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::int32_t interface_number = -1;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  friend bool operator==(const Qv71640HidCandidate&, const Qv71640HidCandidate&) = default;
};

// (usage page, usage) of the collections that carry the command reports.
[[nodiscard]] bool is_accepted_command_usage(std::uint16_t usage_page, std::uint16_t usage) noexcept;

// ---- locks ----

// The process-wide device-operation lock: regular HID operations hold it shared, a
// firmware update holds it exclusively.
[[nodiscard]] std::shared_mutex& device_operation_lock();
using RegularDeviceOperation = std::shared_lock<std::shared_mutex>;
// The shared side without waiting; "QV71640 firmware update is in progress" while an
// update holds the lock or waits for it.
[[nodiscard]] base::Result<RegularDeviceOperation> begin_regular_device_operation();

// The exclusive side, held by a firmware update for its whole run. Writer-preferring:
// from the moment an update asks for it, new regular operations fail at once; the
// update waits only for those already running. Move-only; releases on destruction.
class FirmwareUpdateOperation {
 public:
  FirmwareUpdateOperation(FirmwareUpdateOperation&& other) noexcept
      : lock_(std::move(other.lock_)), counted_(std::exchange(other.counted_, false)) {}
  FirmwareUpdateOperation& operator=(FirmwareUpdateOperation&&) = delete;
  FirmwareUpdateOperation(const FirmwareUpdateOperation&) = delete;
  FirmwareUpdateOperation& operator=(const FirmwareUpdateOperation&) = delete;
  ~FirmwareUpdateOperation();

 private:
  friend FirmwareUpdateOperation begin_firmware_update_operation();
  FirmwareUpdateOperation() = default;
  std::unique_lock<std::shared_mutex> lock_;
  bool counted_ = false;
};
// Blocks until running regular operations have ended.
[[nodiscard]] FirmwareUpdateOperation begin_firmware_update_operation();

class Qv71640HidPathLocks;

// Proof of holding a path's function-information gate; releasing it (destruction)
// frees the gate and wakes one waiter. Move-only.
class BorrowedFunctionInfoLease {
 public:
  BorrowedFunctionInfoLease(BorrowedFunctionInfoLease&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)) {}
  BorrowedFunctionInfoLease& operator=(BorrowedFunctionInfoLease&&) = delete;
  BorrowedFunctionInfoLease(const BorrowedFunctionInfoLease&) = delete;
  BorrowedFunctionInfoLease& operator=(const BorrowedFunctionInfoLease&) = delete;
  ~BorrowedFunctionInfoLease();

 private:
  friend class Qv71640HidPathLocks;
  explicit BorrowedFunctionInfoLease(std::shared_ptr<Qv71640HidPathLocks> locks) noexcept : locks_(std::move(locks)) {}
  std::shared_ptr<Qv71640HidPathLocks> locks_;
};

// The locks every client of one HID path shares. Lock order, outermost first: the
// function-information gate, the device-operation lock (shared), the transaction lock.
class Qv71640HidPathLocks : public std::enable_shared_from_this<Qv71640HidPathLocks> {
 public:
  // Waits until the gate is free and takes it. (Never fails: no holder can leave the
  // gate broken, since releasing is the lease's destructor.)
  [[nodiscard]] base::Result<BorrowedFunctionInfoLease> acquire_function_info();
  // Held for each group of exchanges, from the stale-report drain to the last reply.
  [[nodiscard]] std::mutex& transaction_lock() noexcept { return transaction_; }

 private:
  friend class BorrowedFunctionInfoLease;
  void release_function_info() noexcept;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool busy_ = false;
  std::mutex transaction_;
};

// The shared locks of `path` (path bytes; an empty path is keyed "<unknown-qv71640-hid-path>"),
// created when no live client holds them; entries of gone locks are pruned here.
[[nodiscard]] std::shared_ptr<Qv71640HidPathLocks> locks_for_hid_path(std::string_view path);

// ---- listing and opening ----

[[nodiscard]] base::Result<std::unique_ptr<platform::HidContext>> new_qv71640_hid_api(platform::HidHost& host);
[[nodiscard]] base::Result<std::vector<Qv71640HidCandidate>> list_qv71640_hid_candidates(platform::HidHost& host);
// "open QV71640 HID {label}: {cause}", with the Input Monitoring hint for macOS's
// privacy refusals.
[[nodiscard]] std::string format_qv71640_hid_open_error(std::string_view label, std::string_view cause);

// Timing of one exchange: just before the write, and from there to the matching reply.
struct ExchangeTiming {
  base::rt::Clock::TimePoint sent_at{};
  base::rt::Clock::Duration elapsed{};
};

struct TimedReply {
  Qv71640CommandPacket reply;
  ExchangeTiming timing;
};

// The mode switch of ensure_host_microphone_control: whether the mode had to change,
// and the block as written (or, when nothing was written, as read).
struct HostMicrophoneControl {
  bool changed = false;
  Qv71640FunctionInfo block;
};

// One entry of set_keys_custom_lighting; no metadata keeps the keyboard's byte 0.
struct Qv71640CustomLightingWrite {
  std::size_t key_index = 0;
  std::optional<std::uint8_t> metadata;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The bounded microphone stop the host control uses for recovery.
class HostControlTransport {
 public:
  virtual ~HostControlTransport() = default;
  // 0x46 within `timeout`, waiting at most 1 s (5 ms steps) for the transaction lock.
  [[nodiscard]] virtual base::Status stop_microphone_for_recovery(std::chrono::milliseconds timeout) = 0;
};

// A client of one opened command interface. One thread at a time; separate clients of
// the same path may run on different threads and coordinate through the path locks.
// Time (deadlines, the recovery stop's waits) comes from the given clock.
class Qv71640HidClient final : public HostControlTransport {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{800};
  static constexpr std::chrono::milliseconds kTransactionTimeout{2000};

  [[nodiscard]] static base::Result<Qv71640HidClient> open_usb(platform::HidHost& host, base::rt::Clock& clock,
                                                               std::uint16_t vendor_id, std::uint16_t product_id);
  [[nodiscard]] static base::Result<Qv71640HidClient> open_path(platform::HidHost& host, base::rt::Clock& clock,
                                                                std::string_view path);

  Qv71640HidClient(Qv71640HidClient&&) noexcept = default;
  Qv71640HidClient& operator=(Qv71640HidClient&&) noexcept = default;
  ~Qv71640HidClient() override;

  [[nodiscard]] const std::shared_ptr<Qv71640HidPathLocks>& path_locks() const noexcept { return path_locks_; }
  [[nodiscard]] base::rt::Clock& clock() const noexcept { return *clock_; }

  // ---- exchanges ----
  // One transaction around one exchange; the reply whatever its status.
  [[nodiscard]] base::Result<Qv71640CommandPacket> call(const Qv71640CommandPacket& request);
  // One exchange (the caller holds the transaction lock): write, then read until the
  // matching reply or the deadline; never resends.
  [[nodiscard]] base::Result<TimedReply> call_unlocked_before_with_timing(base::rt::Clock::TimePoint deadline,
                                                                          const Qv71640CommandPacket& request);
  // Discards queued input reports (at most 64) without waiting.
  [[nodiscard]] base::Status drain_pending_reports_unlocked();
  // `total` bytes of a table in one transaction, 56 bytes per exchange.
  [[nodiscard]] base::Result<std::vector<std::uint8_t>> read_table(std::uint8_t command, std::size_t total);
  // Writes `bytes` in 56-byte chunks at addresses 0, 56, ... (caller holds the transaction).
  [[nodiscard]] base::Status write_table_unlocked(std::uint8_t command, std::span<const std::uint8_t> bytes);

  // ---- function information ----
  [[nodiscard]] base::Result<Qv71640FunctionInfo> read_function_info_unlocked();
  // Writes the block (effect 18 normalised to 17, with a warning) in one transaction.
  [[nodiscard]] base::Status set_function_info_unlocked(const Qv71640FunctionInfo& block);
  // Gate, read, apply, write: the block as written.
  [[nodiscard]] base::Result<Qv71640FunctionInfo> update_main_lighting(const driver::KeyboardLightingUpdate& update);

  // ---- key bindings, per-key lighting, battery ----
  [[nodiscard]] base::Result<Qv71640Keymap> read_keymap();
  [[nodiscard]] base::Status set_key_bindings(std::span<const Qv71640KeyBinding> entries);
  [[nodiscard]] base::Result<driver::KeyboardRgb> key_rgb(std::size_t key_index);
  [[nodiscard]] base::Status set_keys_rgb(std::span<const driver::KeyboardRgbWrite> writes);
  [[nodiscard]] base::Status set_keys_custom_lighting(std::span<const Qv71640CustomLightingWrite> entries);
  [[nodiscard]] base::Result<std::array<std::uint8_t, 4>> read_custom_lighting_entry_unlocked(std::size_t key_index,
                                                                                             std::uint16_t address,
                                                                                             std::string_view stage);
  [[nodiscard]] base::Status disable_sync_lighting();
  [[nodiscard]] base::Result<Qv71640BatteryStatus> read_battery_status();

  // ---- microphone ----
  [[nodiscard]] base::Result<ExchangeTiming> start_microphone_with_timing();
  [[nodiscard]] base::Status stop_microphone();
  [[nodiscard]] base::Result<Qv71640MicrophoneStatus> read_microphone_status();
  [[nodiscard]] base::Result<ExchangeTiming> simple_microphone_command_unlocked_with_timing(std::uint8_t command);
  [[nodiscard]] base::Result<HostMicrophoneControl> ensure_host_microphone_control();
  [[nodiscard]] base::Status stop_microphone_for_recovery(std::chrono::milliseconds timeout) override;

 private:
  Qv71640HidClient(std::unique_ptr<platform::HidDevice> device, std::shared_ptr<Qv71640HidPathLocks> locks,
                   base::rt::Clock& clock) noexcept;
  [[nodiscard]] static base::Result<Qv71640HidClient> open_listed(platform::HidContext& context, base::rt::Clock& clock,
                                                                  std::string_view path, std::string_view label);
  template <class F>
  auto transaction(F&& body) -> decltype(body());
  [[nodiscard]] base::rt::Clock::TimePoint exchange_deadline() const;
  [[nodiscard]] base::Result<std::size_t> effective_key_count();
  [[nodiscard]] base::Result<Qv71640FunctionInfo> write_function_info_block(const Qv71640FunctionInfo& block);

  std::unique_ptr<platform::HidDevice> device_;
  std::shared_ptr<Qv71640HidPathLocks> path_locks_;
  base::rt::Clock* clock_;
};

}  // namespace murmex_keyboard::qv71640::hid
