// The QV71640 HID client: opening, exchanges, transactions, tables, the function-
// information block and the microphone commands.
#include "murmex_keyboard/qv71640/hid/client.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <fmt/core.h>

#include "base/log.h"
#include "base/runtime/blocking.h"
#include "base/text.h"
#include "murmex_keyboard/qv71640/hid/diagnostic.h"
#include "qv71640/hid/transaction.h"

namespace murmex_keyboard::qv71640::hid {

using namespace std::chrono_literals;
using protocol::kMaxPayload;
using protocol::kReportLength;
using protocol::kStatusSuccess;
namespace cmd = protocol::cmd;

namespace {

constexpr base::log::Target kHidClientLog{diagnostic::kLogTarget};
constexpr std::size_t kMaxDrainedReports = 64;

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  return out;
}

long long duration_ms(base::rt::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string status_failure(std::uint8_t command, std::uint8_t status) {
  return fmt::format("QV71640 command 0x{:02x} failed: response_result=0x{:02x}", command, status);
}

}  // namespace

bool is_accepted_command_usage(std::uint16_t usage_page, std::uint16_t usage) noexcept {
  return (usage_page == 0xFF00 && usage == 0x0001) || (usage_page == 0xFF55 && usage == 0x0202) ||
         (usage_page == 0xFF87 && usage == 0x0020) || (usage_page == 0xFF88 && usage == 0x0021);
}

// ---- locks ----

std::shared_mutex& device_operation_lock() {
  static std::shared_mutex lock;
  return lock;
}

namespace {
// Updates that hold or wait for the exclusive side. glibc's read-write lock prefers
// readers, so a waiting update alone would not keep new regular operations out.
std::atomic<int> g_firmware_updates{0};
}  // namespace

base::Result<RegularDeviceOperation> begin_regular_device_operation() {
  if (g_firmware_updates.load(std::memory_order_acquire) > 0) {
    return base::fail("QV71640 firmware update is in progress");
  }
  RegularDeviceOperation guard(device_operation_lock(), std::try_to_lock);
  if (!guard.owns_lock()) return base::fail("QV71640 firmware update is in progress");
  return guard;
}

FirmwareUpdateOperation begin_firmware_update_operation() {
  FirmwareUpdateOperation operation;
  g_firmware_updates.fetch_add(1, std::memory_order_acq_rel);
  operation.counted_ = true;
  operation.lock_ = std::unique_lock(device_operation_lock());
  return operation;
}

FirmwareUpdateOperation::~FirmwareUpdateOperation() {
  if (lock_.owns_lock()) lock_.unlock();
  if (counted_) g_firmware_updates.fetch_sub(1, std::memory_order_acq_rel);
}

BorrowedFunctionInfoLease::~BorrowedFunctionInfoLease() {
  if (locks_) locks_->release_function_info();
}

base::Result<BorrowedFunctionInfoLease> Qv71640HidPathLocks::acquire_function_info() {
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [&] { return !busy_; });
  busy_ = true;
  return BorrowedFunctionInfoLease(shared_from_this());
}

void Qv71640HidPathLocks::release_function_info() noexcept {
  {
    std::lock_guard lock(gate_mutex_);
    busy_ = false;
  }
  gate_cv_.notify_one();
}

std::shared_ptr<Qv71640HidPathLocks> locks_for_hid_path(std::string_view path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<Qv71640HidPathLocks>> registry;
  const std::string key = path.empty() ? std::string("<unknown-qv71640-hid-path>") : std::string(path);
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(key); it != registry.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto locks = std::make_shared<Qv71640HidPathLocks>();
  registry[key] = locks;
  return locks;
}

// ---- listing and opening ----

base::Result<std::unique_ptr<platform::HidContext>> new_qv71640_hid_api(platform::HidHost& host) {
  auto context = host.create_context();
  if (!context) return base::fail("open HID API", context.error());
  return context;
}

base::Result<std::vector<Qv71640HidCandidate>> list_qv71640_hid_candidates(platform::HidHost& host) {
  auto context = host.create_context();
  if (!context) return base::fail("open HID API", context.error());
  std::vector<Qv71640HidCandidate> candidates;
  for (const platform::HidDeviceInfo& d : (*context)->devices()) {
    if (d.bus_type != platform::HidBusType::Usb && d.bus_type != platform::HidBusType::Bluetooth) continue;
    if (!is_accepted_command_usage(d.usage_page, d.usage)) continue;
    candidates.push_back(Qv71640HidCandidate{
        .transport = d.bus_type == platform::HidBusType::Usb ? "usb" : "bluetooth",
        .path = base::text::from_utf8_lossy(d.path),
        .serial_number = d.serial_number,
        .manufacturer = d.manufacturer,
        .product = d.product,
        .interface_number = d.interface_number,
        .vendor_id = d.vendor_id,
        .product_id = d.product_id,
        .usage_page = d.usage_page,
        .usage = d.usage,
    });
  }
  return candidates;
}

std::string format_qv71640_hid_open_error(std::string_view label, std::string_view cause) {
  std::string text = fmt::format("open QV71640 HID {}: {}", label, cause);
  if (cause.find("privilege violation") != std::string_view::npos || cause.find("0xE00002C1") != std::string_view::npos) {
    text +=
        ". macOS reports this HID device as TCC-protected; grant the CLI host Input Monitoring permission, or use an "
        "environment where the QV71640 command HID interface is not opened by the system keyboard driver.";
  } else if (base::text::to_ascii_lower(cause).find("permission denied") != std::string::npos) {
    text +=
        ". Linux lets only the desktop seat's user and the plugdev group open this HID device once Murmex's udev "
        "rules (tools/udev/70-murmex-keyboards.rules) are installed; install them as the README says, or join "
        "the plugdev group, then replug the keyboard.";
  }
  return text;
}

Qv71640HidClient::Qv71640HidClient(std::unique_ptr<platform::HidDevice> device,
                                   std::shared_ptr<Qv71640HidPathLocks> locks, base::rt::Clock& clock) noexcept
    : device_(std::move(device)), path_locks_(std::move(locks)), clock_(&clock) {}

Qv71640HidClient::~Qv71640HidClient() = default;

base::Result<Qv71640HidClient> Qv71640HidClient::open_listed(platform::HidContext& context, base::rt::Clock& clock,
                                                             std::string_view path, std::string_view label) {
  auto device = context.open_path(path);
  if (!device) return base::fail(format_qv71640_hid_open_error(label, device.error()));
  return Qv71640HidClient(std::move(*device), locks_for_hid_path(path), clock);
}

base::Result<Qv71640HidClient> Qv71640HidClient::open_usb(platform::HidHost& host, base::rt::Clock& clock,
                                                          std::uint16_t vendor_id, std::uint16_t product_id) {
  auto context = new_qv71640_hid_api(host);
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<const platform::HidDeviceInfo*> matches;
  for (const platform::HidDeviceInfo& d : (*context)->devices()) {
    if (d.vendor_id == vendor_id && d.product_id == product_id && is_accepted_command_usage(d.usage_page, d.usage)) {
      matches.push_back(&d);
    }
  }
  if (matches.empty()) {
    return base::fail(fmt::format(
        "no QV71640 HID command interface found for {:04x}:{:04x}; run qv71640-scan and use --path", vendor_id,
        product_id));
  }
  if (matches.size() > 1) {
    return base::fail(fmt::format(
        "multiple QV71640 HID command interfaces found for {:04x}:{:04x}; run qv71640-scan and use --path",
        vendor_id, product_id));
  }
  return open_listed(**context, clock, matches.front()->path, "USB HID device");
}

base::Result<Qv71640HidClient> Qv71640HidClient::open_path(platform::HidHost& host, base::rt::Clock& clock,
                                                           std::string_view path) {
  auto context = new_qv71640_hid_api(host);
  if (!context) return std::unexpected(std::move(context.error()));
  if (path.find('\0') != std::string_view::npos) return base::fail("HID path contains NUL byte");
  return open_listed(**context, clock, path, "path");
}

// ---- exchanges ----

base::rt::Clock::TimePoint Qv71640HidClient::exchange_deadline() const { return clock_->now() + kTransactionTimeout; }

base::Status Qv71640HidClient::drain_pending_reports_unlocked() {
  std::array<std::uint8_t, kReportLength> buffer{};
  std::size_t drained = 0;
  while (drained < kMaxDrainedReports) {
    auto n = device_->read(buffer, 0ms);
    if (!n) return base::fail("drain stale QV71640 input report", n.error());
    if (*n == 0) break;
    ++drained;
  }
  if (drained == kMaxDrainedReports) {
    kHidClientLog.warn("QV71640 AP transaction discarded at least {} stale input reports before sending", kMaxDrainedReports);
  } else if (drained != 0) {
    kHidClientLog.debug("QV71640 AP transaction discarded {} stale input report(s) before sending", drained);
  }
  return {};
}

base::Result<TimedReply> Qv71640HidClient::call_unlocked_before_with_timing(base::rt::Clock::TimePoint deadline,
                                                                            const Qv71640CommandPacket& request) {
  const std::uint8_t command = request.command;
  if (deadline <= clock_->now()) return base::fail(fmt::format("timeout before sending QV71640 command 0x{:02x}", command));
  if (request.payload.size() > kMaxPayload) {
    return base::fail(fmt::format("QV71640 command payload is too large: {} > {}", request.payload.size(), kMaxPayload));
  }
  const auto report = request.encode();
  if (kHidClientLog.enabled(base::log::Level::debug)) kHidClientLog.debug("{}", diagnostic::format_hid_tx(request));
  const auto sent_at = clock_->now();
  if (auto written = device_->write(report); !written) {
    return base::fail(fmt::format("write QV71640 command 0x{:02x}: {}", command, written.error()));
  }
  std::size_t unrelated = 0;
  std::array<std::uint8_t, kReportLength> buffer{};
  for (;;) {
    const auto now = clock_->now();
    if (now >= deadline) {
      if (unrelated != 0) {
        kHidClientLog.debug("QV71640 command 0x{:02x} ignored {} unrelated HID input report(s) before timeout", command, unrelated);
      }
      return base::fail(fmt::format("timeout waiting for QV71640 command 0x{:02x} response after {}ms", command,
                                    duration_ms(now - sent_at)));
    }
    const auto wait = std::max(std::chrono::milliseconds(1),
                               std::min(kReadTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    auto n = device_->read(buffer, wait);
    if (!n) return base::fail(fmt::format("read QV71640 command 0x{:02x} response: {}", command, n.error()));
    if (*n == 0) continue;
    const std::span<const std::uint8_t> got(buffer.data(), *n);
    if (got.size() > 3 && got[0] == protocol::kReportId && got[1] == command &&
        static_cast<std::uint16_t>(got[2] | (got[3] << 8)) == request.value) {
      auto reply = Qv71640CommandPacket::decode(got);
      if (!reply) return std::unexpected(std::move(reply.error()));
      const auto elapsed = clock_->now() - sent_at;
      if (unrelated != 0) {
        kHidClientLog.debug("QV71640 command 0x{:02x} ignored {} unrelated HID input report(s) before its response", command,
                   unrelated);
      }
      if (kHidClientLog.enabled(base::log::Level::debug)) kHidClientLog.debug("{}", diagnostic::format_hid_rx(request, *reply, elapsed));
      return TimedReply{std::move(*reply), ExchangeTiming{sent_at, elapsed}};
    }
    if (unrelated != SIZE_MAX) ++unrelated;
    kHidClientLog.debug("QV71640 command 0x{:02x} received unrelated HID input report len={}", command, got.size());
  }
}

base::Result<Qv71640CommandPacket> Qv71640HidClient::call(const Qv71640CommandPacket& request) {
  return transaction([&]() -> base::Result<Qv71640CommandPacket> {
    auto reply = call_unlocked_before_with_timing(exchange_deadline(), request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->reply);
  });
}

base::Result<std::vector<std::uint8_t>> Qv71640HidClient::read_table(std::uint8_t command, std::size_t total) {
  return transaction([&]() -> base::Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (std::size_t offset = 0; offset < total; offset += kMaxPayload) {
      const std::size_t chunk = std::min(kMaxPayload, total - offset);
      const auto request = Qv71640CommandPacket::read_request(command, static_cast<std::uint16_t>(offset),
                                                              static_cast<std::uint8_t>(chunk));
      auto reply = call_unlocked_before_with_timing(exchange_deadline(), request);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (reply->reply.status != kStatusSuccess) {
        return base::fail(fmt::format("QV71640 command 0x{:02x} failed at address {}: response_result=0x{:02x}",
                                      command, offset, reply->reply.status));
      }
      if (reply->reply.payload.size() < chunk) {
        return base::fail(fmt::format("QV71640 command 0x{:02x} returned short data at address {}: {} < {}", command,
                                      offset, reply->reply.payload.size(), chunk));
      }
      out.insert(out.end(), reply->reply.payload.begin(), reply->reply.payload.begin() + static_cast<long>(chunk));
    }
    return out;
  });
}

base::Status Qv71640HidClient::write_table_unlocked(std::uint8_t command, std::span<const std::uint8_t> bytes) {
  std::vector<Qv71640CommandPacket> requests;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxPayload) {
    if (offset > 0xFFFF) return base::fail(fmt::format("QV71640 write address is too large for 0x{:02x}", command));
    auto request = Qv71640CommandPacket::request(command, static_cast<std::uint16_t>(offset),
                                                 bytes.subspan(offset, std::min(kMaxPayload, bytes.size() - offset)));
    if (!request) return std::unexpected(std::move(request.error()));
    requests.push_back(std::move(*request));
  }
  for (const Qv71640CommandPacket& request : requests) {
    auto reply = call_unlocked_before_with_timing(exchange_deadline(), request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->reply.status != kStatusSuccess) {
      return base::fail(fmt::format("QV71640 command 0x{:02x} failed at address {}: response_result=0x{:02x}", command,
                                    request.value, reply->reply.status));
    }
  }
  return {};
}

// ---- function information ----

base::Result<Qv71640FunctionInfo> Qv71640HidClient::read_function_info_unlocked() {
  auto bytes = read_table(cmd::kReadFunctionInfo, Qv71640FunctionInfo::kSize);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Qv71640FunctionInfo::from_bytes(*bytes);
}

base::Result<Qv71640FunctionInfo> Qv71640HidClient::write_function_info_block(const Qv71640FunctionInfo& block) {
  if (block.effect() == Qv71640FunctionInfo::kEffectOff) {
    kHidClientLog.warn("QV71640 FunctionInfo write normalized forbidden main lighting effect 18 to custom 17");
  }
  Qv71640FunctionInfo written = block.normalized_for_write();
  auto status = transaction([&] { return write_table_unlocked(cmd::kSetFunctionInfo, written.bytes()); });
  if (!status) return std::unexpected(std::move(status.error()));
  return written;
}

base::Status Qv71640HidClient::set_function_info_unlocked(const Qv71640FunctionInfo& block) {
  auto written = write_function_info_block(block);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

base::Result<Qv71640FunctionInfo> Qv71640HidClient::update_main_lighting(const driver::KeyboardLightingUpdate& update) {
  auto lease = path_locks_->acquire_function_info();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto block = read_function_info_unlocked();
  if (!block) return block;
  if (auto applied = block->apply_main_lighting_update(update); !applied) return std::unexpected(applied.error());
  // What the keyboard now holds: an update that leaves effect 18 in place goes out as 17.
  return write_function_info_block(*block);
}

// ---- microphone ----

base::Result<ExchangeTiming> Qv71640HidClient::simple_microphone_command_unlocked_with_timing(std::uint8_t command) {
  auto request = Qv71640CommandPacket::request(command, 0, {});
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = call_unlocked_before_with_timing(exchange_deadline(), *request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->reply.status != kStatusSuccess) return base::fail(status_failure(command, reply->reply.status));
  return reply->timing;
}

base::Result<ExchangeTiming> Qv71640HidClient::start_microphone_with_timing() {
  return transaction([&] { return simple_microphone_command_unlocked_with_timing(cmd::kStartMicrophone); });
}

base::Status Qv71640HidClient::stop_microphone() {
  auto timing = transaction([&] { return simple_microphone_command_unlocked_with_timing(cmd::kStopMicrophone); });
  if (!timing) return std::unexpected(std::move(timing.error()));
  return {};
}

base::Result<Qv71640MicrophoneStatus> Qv71640HidClient::read_microphone_status() {
  return transaction([&]() -> base::Result<Qv71640MicrophoneStatus> {
    const auto request = Qv71640CommandPacket::read_request(cmd::kReadMicrophoneStatus, 0, 4);
    auto reply = call_unlocked_before_with_timing(exchange_deadline(), request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->reply.status != kStatusSuccess) return base::fail(status_failure(request.command, reply->reply.status));
    auto status = Qv71640MicrophoneStatus::parse(reply->reply.payload);
    if (!status) return base::fail(fmt::format("{}; raw_0x47_data={}", status.error(), hex_list(reply->reply.payload)));
    return status;
  });
}

base::Result<HostMicrophoneControl> Qv71640HidClient::ensure_host_microphone_control() {
  auto lease = path_locks_->acquire_function_info();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto block = read_function_info_unlocked();
  if (!block) return std::unexpected(std::move(block.error()));
  if (block->microphone_mode() == static_cast<std::uint8_t>(protocol::MicrophoneControlMode::Host)) {
    return HostMicrophoneControl{false, std::move(*block)};
  }
  block->set_byte(Qv71640FunctionInfo::kMicrophoneModeOffset, static_cast<std::uint8_t>(protocol::MicrophoneControlMode::Host));
  auto written = write_function_info_block(*block);
  if (!written) return std::unexpected(std::move(written.error()));
  auto verified = read_function_info_unlocked();
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (verified->microphone_mode() != static_cast<std::uint8_t>(protocol::MicrophoneControlMode::Host)) {
    return base::fail(fmt::format("QV71640 microphone host-control mode verification failed: expected=2 actual={}",
                                  verified->microphone_mode()));
  }
  return HostMicrophoneControl{true, std::move(*written)};
}

base::Status Qv71640HidClient::stop_microphone_for_recovery(std::chrono::milliseconds timeout) {
  auto operation = begin_regular_device_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  constexpr auto kLockWait = 1000ms;
  constexpr auto kLockRetry = 5ms;
  std::unique_lock lock(path_locks_->transaction_lock(), std::defer_lock);
  const auto give_up = clock_->now() + kLockWait;
  while (!lock.try_lock()) {
    const auto now = clock_->now();
    if (now >= give_up) {
      return base::fail(fmt::format("timeout after {}ms waiting for the QV71640 AP transaction handle", kLockWait.count()));
    }
    base::rt::blocking_sleep(*clock_, std::min<base::rt::Clock::Duration>(kLockRetry, give_up - now));
  }
  if (auto drained = drain_pending_reports_unlocked(); !drained) return drained;
  auto request = Qv71640CommandPacket::request(cmd::kStopMicrophone, 0, {});
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = call_unlocked_before_with_timing(clock_->now() + timeout, *request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->reply.status != kStatusSuccess) return base::fail(status_failure(cmd::kStopMicrophone, reply->reply.status));
  return {};
}

}  // namespace murmex_keyboard::qv71640::hid
