// The emulated QV71640: request checks, table answers and scripted faults. It keeps its
// own checksum and report rules so that a codec fault on the host side shows up here.
#include "murmex_keyboard/testing/qv71640_emulator.h"

#include <algorithm>

#include <fmt/core.h>

namespace murmex_keyboard::testing {
namespace {

constexpr std::size_t kReport = 64;
constexpr std::size_t kHeader = 8;
constexpr std::size_t kPayloadMax = 56;
constexpr std::uint8_t kOk = 0x55;
constexpr std::uint8_t kFailed = 0x0F;

bool is_read(std::uint8_t command) {
  switch (command) {
    case 0x12: case 0x14: case 0x16: case 0x17: case 0x19: case 0x1b:
    case 0x1f: case 0x21: case 0x22: case 0x30: case 0x47:
      return true;
    default:
      return false;
  }
}

bool is_microphone(std::uint8_t command) { return command >= 0x45 && command <= 0x47; }

std::uint16_t modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::vector<std::uint8_t> unrelated_report() { return {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}; }

}  // namespace

Qv71640Emulator::Qv71640Emulator(base::rt::Clock& clock, std::uint8_t key_count)
    : endpoint_(std::make_shared<platform::fake::FakeHidEndpoint>(clock)) {
  device_info_[0] = 0xAA;
  device_info_[1] = 0xBB;
  device_info_[2] = 0x97;
  device_info_[3] = 0x32;
  device_info_[4] = key_count;
  device_info_[6] = key_count;
  // Steady red at 50 %, speed 2; backlight off after 300 s, sleep after 600 s; the
  // keyboard controls its own microphone.
  function_info_[1] = 10;
  function_info_[2] = 50;
  function_info_[3] = 2;
  function_info_[6] = 0xFF;
  for (std::size_t offset : {15, 19, 23}) function_info_[offset] = 0x2C, function_info_[offset + 1] = 0x01;
  for (std::size_t offset : {17, 21}) function_info_[offset] = 0x58, function_info_[offset + 1] = 0x02;
  function_info_[29] = 3;
  function_info_[31] = 1;
  for (std::size_t k = 0; k < 128; ++k) {
    key_table_[3 * k] = 0x10;
    key_table_[3 * k + 2] = static_cast<std::uint8_t>(0x04 + k % 26);
  }
  for (std::size_t k = 0; k < 96; ++k) custom_lighting_[4 * k] = 0x01;
  endpoint_->set_write_handler([this](std::span<const std::uint8_t> report) { return on_write(report); });
}

void Qv71640Emulator::attach(platform::fake::FakeHidHost& host, std::string path, platform::HidBusType bus,
                             std::optional<std::string> serial_number) {
  platform::HidDeviceInfo info;
  info.path = std::move(path);
  info.serial_number = std::move(serial_number);
  info.vendor_id = 0x28E9;
  info.product_id = bus == platform::HidBusType::Bluetooth ? 0x3000 : 0x3297;
  info.manufacturer = "QV";
  info.product = "QV71640";
  info.usage_page = 0xFF55;
  info.usage = 0x0202;
  info.interface_number = 2;
  info.bus_type = bus;
  host.add_device(std::move(info), endpoint_);
}

// ---- tables ----

std::array<std::uint8_t, 64> Qv71640Emulator::device_info() const {
  std::lock_guard lock(mutex_);
  return device_info_;
}
void Qv71640Emulator::set_device_info_byte(std::size_t offset, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  device_info_.at(offset) = value;
}
std::array<std::uint8_t, 64> Qv71640Emulator::function_info() const {
  std::lock_guard lock(mutex_);
  return function_info_;
}
void Qv71640Emulator::set_function_info_byte(std::size_t offset, std::uint8_t value) {
  std::lock_guard lock(mutex_);
  function_info_.at(offset) = value;
}
std::array<std::uint8_t, 3> Qv71640Emulator::key_binding(std::size_t key) const {
  std::lock_guard lock(mutex_);
  return {key_table_.at(3 * key), key_table_.at(3 * key + 1), key_table_.at(3 * key + 2)};
}
void Qv71640Emulator::set_key_binding(std::size_t key, std::array<std::uint8_t, 3> bytes) {
  std::lock_guard lock(mutex_);
  std::copy(bytes.begin(), bytes.end(), key_table_.begin() + static_cast<long>(3 * key));
}
std::array<std::uint8_t, 4> Qv71640Emulator::custom_lighting(std::size_t key) const {
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 4> entry{};
  std::copy_n(custom_lighting_.begin() + static_cast<long>(4 * key), 4, entry.begin());
  return entry;
}
void Qv71640Emulator::set_custom_lighting(std::size_t key, std::array<std::uint8_t, 4> entry) {
  std::lock_guard lock(mutex_);
  std::copy(entry.begin(), entry.end(), custom_lighting_.begin() + static_cast<long>(4 * key));
}
void Qv71640Emulator::set_battery(std::vector<std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  battery_ = std::move(payload);
}
void Qv71640Emulator::set_microphone_runtime(std::uint8_t runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = runtime;
}
std::uint8_t Qv71640Emulator::microphone_runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}
std::uint64_t Qv71640Emulator::microphone_starts() const {
  std::lock_guard lock(mutex_);
  return microphone_starts_;
}
void Qv71640Emulator::keep_recording_after_stop(bool keep) {
  std::lock_guard lock(mutex_);
  keep_recording_ = keep;
}
void Qv71640Emulator::ignore_key_writes(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_key_writes_ = ignore;
}

// ---- scripts ----

void Qv71640Emulator::fail_status(std::uint8_t command, std::optional<std::uint16_t> address, std::size_t after) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::FailStatus, command, address, after});
}
void Qv71640Emulator::silence(std::uint8_t command) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::Silence, command, std::nullopt});
}
void Qv71640Emulator::hold_reply(std::uint8_t command) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::Hold, command, std::nullopt});
}
void Qv71640Emulator::deliver_held_replies() {
  std::vector<std::vector<std::uint8_t>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (auto& report : held) endpoint_->push_input(std::move(report));
}
void Qv71640Emulator::late_reply_with_other_value(std::uint8_t command) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::LateOtherValue, command, std::nullopt});
}
void Qv71640Emulator::unrelated_before_reply(std::uint8_t command, std::size_t count) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::Unrelated, command, std::nullopt, count});
}
void Qv71640Emulator::reply_length_57(std::uint8_t command) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::Length57, command, std::nullopt});
}
void Qv71640Emulator::reply_63_bytes(std::uint8_t command) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{FaultKind::Short63, command, std::nullopt});
}
void Qv71640Emulator::queue_stale_reports(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) endpoint_->push_input(unrelated_report());
}
void Qv71640Emulator::disconnect() {
  endpoint_->fail_writes("device disconnected");
  endpoint_->fail_reads("device disconnected");
}

// ---- record ----

std::vector<EmulatedRequest> Qv71640Emulator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::uint8_t> Qv71640Emulator::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out;
  for (const auto& r : requests_) out.push_back(r.command);
  return out;
}
void Qv71640Emulator::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}
std::vector<std::string> Qv71640Emulator::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// ---- the device ----

std::optional<std::string> Qv71640Emulator::check(std::span<const std::uint8_t> report) const {
  if (report.size() != kReport) return fmt::format("report of {} bytes, not 64", report.size());
  if (report[0] != 0x06) return fmt::format("report id 0x{:02x}, not 0x06", report[0]);
  const std::uint8_t command = report[1];
  const std::uint8_t length = report[4];
  if (length > kPayloadMax) return fmt::format("length byte {} above 56", length);
  const std::size_t carried = is_read(command) ? 0 : length;
  if (!std::all_of(report.begin() + static_cast<long>(kHeader + carried), report.end(), [](auto b) { return b == 0; })) {
    return "bytes after the payload are not zero";
  }
  if (report[7] != 0) return "request status byte is not zero";
  const std::uint16_t crc = static_cast<std::uint16_t>(report[5] | (report[6] << 8));
  if (is_microphone(command)) {
    if (crc != 0) return fmt::format("checksum field 0x{:04x} on microphone command 0x{:02x}", crc, command);
  } else {
    std::vector<std::uint8_t> covered(report.begin() + 1, report.begin() + 5);
    covered.insert(covered.end(), report.begin() + kHeader, report.begin() + static_cast<long>(kHeader + carried));
    if (modbus(covered) != crc) return fmt::format("bad checksum 0x{:04x} on command 0x{:02x}", crc, command);
  }
  const std::uint16_t value = static_cast<std::uint16_t>(report[2] | (report[3] << 8));
  if (command == 0x15 && value <= 1 && value + carried > 1 && report[kHeader + 1 - value] == 18) {
    return "main lighting effect 18 written";
  }
  return std::nullopt;
}

std::pair<std::uint8_t, std::vector<std::uint8_t>> Qv71640Emulator::answer(const EmulatedRequest& r) {
  const auto read_from = [&](std::span<const std::uint8_t> table) -> std::pair<std::uint8_t, std::vector<std::uint8_t>> {
    if (r.value + r.length > table.size()) return {kFailed, {}};
    return {kOk, std::vector<std::uint8_t>(table.begin() + r.value, table.begin() + r.value + r.length)};
  };
  const auto write_to = [&](std::span<std::uint8_t> table) -> std::pair<std::uint8_t, std::vector<std::uint8_t>> {
    if (r.value + r.payload.size() > table.size()) return {kFailed, {}};
    std::copy(r.payload.begin(), r.payload.end(), table.begin() + r.value);
    return {kOk, {}};
  };
  switch (r.command) {
    case 0x12: return read_from(device_info_);
    case 0x14: return read_from(function_info_);
    case 0x15: return write_to(function_info_);
    case 0x17: return read_from(key_table_);
    case 0x18:
      if (ignore_key_writes_) return {kOk, {}};
      return write_to(key_table_);
    case 0x19: return read_from(custom_lighting_);
    case 0x1a: return write_to(custom_lighting_);
    case 0x1e: return {kOk, {}};
    case 0x1f: return {kOk, battery_};
    case 0x45:
      runtime_ = 2;
      ++microphone_starts_;
      return {kOk, {}};
    case 0x46:
      if (!keep_recording_) runtime_ = 0;
      return {kOk, {}};
    case 0x47: return {kOk, {runtime_, last_error_, function_info_[29], function_info_[31]}};
    default: return {kFailed, {}};
  }
}

std::vector<std::uint8_t> Qv71640Emulator::reply_report(const EmulatedRequest& request, std::uint8_t status,
                                                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kReport, 0);
  out[0] = 0x06;
  out[1] = request.command;
  out[2] = static_cast<std::uint8_t>(request.value & 0xFF);
  out[3] = static_cast<std::uint8_t>(request.value >> 8);
  out[4] = static_cast<std::uint8_t>(payload.size());
  // The keyboard's checksum field is not something the host checks: send a wrong one.
  out[5] = 0xEF;
  out[6] = 0xBE;
  out[7] = status;
  std::copy(payload.begin(), payload.end(), out.begin() + kHeader);
  return out;
}

base::Status Qv71640Emulator::on_write(std::span<const std::uint8_t> report) {
  std::vector<std::vector<std::uint8_t>> out;
  {
    std::lock_guard lock(mutex_);
    EmulatedRequest request;
    if (report.size() >= kHeader) {
      request.command = report[1];
      request.value = static_cast<std::uint16_t>(report[2] | (report[3] << 8));
      request.length = report[4];
      const std::size_t carried = is_read(request.command) ? 0 : std::min<std::size_t>(request.length, kPayloadMax);
      if (report.size() >= kHeader + carried) {
        request.payload.assign(report.begin() + kHeader, report.begin() + static_cast<long>(kHeader + carried));
      }
    }
    requests_.push_back(request);
    if (auto broken = check(report)) {
      violations_.push_back(fmt::format("command 0x{:02x}: {}", request.command, *broken));
      return {};
    }
    std::optional<Fault> fault;
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
      return f.command == request.command && (!f.address || *f.address == request.value);
    });
    if (it != faults_.end() && it->kind == FaultKind::FailStatus && it->count > 0) {
      --it->count;  // not this one yet
    } else if (it != faults_.end()) {
      fault = *it;
      faults_.erase(it);
    }
    const FaultKind kind = fault ? fault->kind : FaultKind::Hold;
    if (fault && kind == FaultKind::Silence) return {};
    if (fault && kind == FaultKind::FailStatus) {
      out.push_back(reply_report(request, kFailed, {}));
    } else {
      auto [status, payload] = answer(request);
      auto reply = reply_report(request, status, payload);
      if (!fault) {
        out.push_back(std::move(reply));
      } else {
        switch (kind) {
          case FaultKind::Hold: held_.push_back(std::move(reply)); break;
          case FaultKind::LateOtherValue: {
            EmulatedRequest earlier = request;
            earlier.value = static_cast<std::uint16_t>(request.value + 0x100);
            out.push_back(reply_report(earlier, kOk, std::vector<std::uint8_t>(std::max<std::size_t>(payload.size(), 1), 0xEE)));
            out.push_back(std::move(reply));
            break;
          }
          case FaultKind::Unrelated:
            for (std::size_t i = 0; i < fault->count; ++i) out.push_back(unrelated_report());
            out.push_back(std::move(reply));
            break;
          case FaultKind::Length57:
            reply[4] = 57;
            out.push_back(std::move(reply));
            break;
          case FaultKind::Short63:
            reply.resize(63);
            out.push_back(std::move(reply));
            break;
          case FaultKind::FailStatus:
          case FaultKind::Silence: break;
        }
      }
    }
  }
  for (auto& r : out) endpoint_->push_input(std::move(r));
  return {};
}

}  // namespace murmex_keyboard::testing
