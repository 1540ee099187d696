// The emulated DFU channel: the application side, the bootloader side and the clock-
// timed appearances between them. The emulator keeps its own block and CRC rules so a
// host-side fault shows up as a violation or a mismatch here.
#include "murmex_keyboard/testing/qv71640_dfu_emulator.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <zlib.h>

namespace murmex_keyboard::testing {
namespace {

constexpr std::size_t kDfuReport = 64;
constexpr std::uint8_t kId = 0x0A;

std::uint16_t u16(std::span<const std::uint8_t> r, std::size_t at) {
  return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> r, std::size_t at) {
  return static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
         (static_cast<std::uint32_t>(r[at + 2]) << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

class Qv71640DfuEmulator::SettlingHost final : public platform::HidHost {
 public:
  explicit SettlingHost(Qv71640DfuEmulator& owner) : owner_(&owner) {}
  base::Result<std::unique_ptr<platform::HidContext>> create_context() override {
    owner_->settle();
    return owner_->host_->create_context();
  }

 private:
  Qv71640DfuEmulator* owner_;
};

Qv71640DfuEmulator::Qv71640DfuEmulator(base::rt::Clock& clock, platform::fake::FakeHidHost& host, DfuScript script,
                                       std::string application_path)
    : clock_(&clock),
      host_(&host),
      settling_(std::make_unique<SettlingHost>(*this)),
      application_path_(std::move(application_path)),
      bootloader_path_(std::string(kBootloaderPath) + application_path_.substr(application_path_.rfind('/') + 1)),
      application_(std::make_shared<platform::fake::FakeHidEndpoint>(clock)),
      bootloader_(std::make_shared<platform::fake::FakeHidEndpoint>(clock)),
      script_(script) {
  application_->set_write_handler([this](std::span<const std::uint8_t> r) { return on_application_write(r); });
  bootloader_->set_write_handler([this](std::span<const std::uint8_t> r) { return on_bootloader_write(r); });
}

Qv71640DfuEmulator::~Qv71640DfuEmulator() {
  application_->set_write_handler({});
  bootloader_->set_write_handler({});
}

void Qv71640DfuEmulator::attach() {
  std::lock_guard lock(mutex_);
  list(Appearance::application);
}

void Qv71640DfuEmulator::reconnect() {
  std::lock_guard lock(mutex_);
  cut_ = false;
  checked_ = false;
  started_ = false;
  force_on_ = false;
  received_.clear();
  data_reports_ = 0;
  script_.cut_after_data_reports.reset();
  list(Appearance::bootloader);
}

platform::HidHost& Qv71640DfuEmulator::host() noexcept { return *settling_; }

void Qv71640DfuEmulator::list(Appearance which) {
  platform::HidDeviceInfo info;
  info.bus_type = platform::HidBusType::Usb;
  if (which == Appearance::application) {
    info.path = application_path_;
    info.vendor_id = 0x28E9;
    info.product_id = 0x3297;
    info.manufacturer = "QV";
    info.product = "QV71640";
    info.usage_page = 0xFF01;
    info.usage = 0x0001;
    info.interface_number = 1;
    host_->add_device(std::move(info), application_);
  } else {
    info.path = bootloader_path_;
    info.vendor_id = script_.bootloader_vendor_id;
    info.product_id = script_.bootloader_product_id;
    info.serial_number = script_.bootloader_serial;
    info.product = "Panchip DFU";
    info.usage_page = 0x008C;
    info.usage = 0x0006;
    info.interface_number = 0;
    host_->add_device(std::move(info), bootloader_);
  }
}

void Qv71640DfuEmulator::settle() {
  std::lock_guard lock(mutex_);
  if (pending_ && clock_->now() >= pending_->first) {
    list(pending_->second);
    pending_.reset();
  }
}

void Qv71640DfuEmulator::reply(platform::fake::FakeHidEndpoint& endpoint, std::vector<std::uint8_t> bytes) {
  bytes.resize(kDfuReport, 0);
  endpoint.push_input(std::move(bytes));
}

bool Qv71640DfuEmulator::check_report(std::span<const std::uint8_t> report, std::string_view side) {
  if (report.size() != kDfuReport) {
    violations_.push_back(fmt::format("{}: report of {} bytes", side, report.size()));
    return false;
  }
  if (report[0] != kId) {
    violations_.push_back(fmt::format("{}: report id 0x{:02x}", side, report[0]));
    return false;
  }
  return true;
}

base::Status Qv71640DfuEmulator::on_application_write(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (!check_report(report, "application")) return {};
  const std::uint8_t command = report[1];
  application_commands_.push_back(command);
  switch (command) {
    case 0x55:
      reply(*application_, {kId, 0x55, 0x00});
      break;
    case 0x00: {
      std::vector<std::uint8_t> r{kId, 0x00, report[2], script_.major, script_.minor,
                                  static_cast<std::uint8_t>(script_.revision),
                                  static_cast<std::uint8_t>(script_.revision >> 8)};
      put32(r, script_.build);
      reply(*application_, std::move(r));
      if (script_.build_after_first_version) script_.build = *std::exchange(script_.build_after_first_version, {});
      break;
    }
    case 0x04:
      if (report[2] != 0x02) {
        violations_.push_back(fmt::format("application: reset mode 0x{:02x}", report[2]));
        break;
      }
      if (script_.acknowledge_reset) reply(*application_, {kId, 0x04, 0x02});
      host_->remove_device(application_path_);
      pending_ = {clock_->now() + script_.bootloader_delay, Appearance::bootloader};
      break;
    default:
      violations_.push_back(fmt::format("application: command 0x{:02x}", command));
  }
  return {};
}

base::Status Qv71640DfuEmulator::on_bootloader_write(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (cut_) return base::fail("device disconnected");
  if (!check_report(report, "bootloader")) return {};
  const std::uint8_t command = report[1];
  bootloader_commands_.push_back(command);
  auto& out = *bootloader_;
  switch (command) {
    case 0x55:
      reply(out, {kId, 0x55, 0x00});
      break;
    case 0x20:
      reply(out, {kId, 0x20, report[2]});
      break;
    case 0x01: {
      if (u32(report, 2) != 0x30000) violations_.push_back("bootloader: 0x01 load address");
      std::uint8_t status = script_.version_check_status;
      if (force_on_) status = script_.force == DfuScript::Force::reject_again ? script_.version_check_status : 0;
      if (status == 0) {
        checked_ = true;
        declared_major_ = report[6];
        declared_minor_ = report[7];
        declared_revision_ = u16(report, 8);
        declared_build_ = u32(report, 10);
        declared_size_ = u32(report, 14);
        declared_crc_ = u32(report, 18);
      }
      reply(out, {kId, 0x01, status});
      break;
    }
    case 0x06:
      if (report[2] > 1) violations_.push_back(fmt::format("bootloader: force mode 0x{:02x}", report[2]));
      force_requests_.push_back(report[2] == 0x00);
      if (script_.force == DfuScript::Force::silent) break;
      force_on_ = report[2] == 0x00;
      reply(out, {kId, 0x06, report[2]});
      break;
    case 0x02:
      if (!checked_) violations_.push_back("bootloader: erase before a passed version check");
      started_ = true;
      received_.clear();
      data_reports_ = 0;
      reply(out, {kId, 0x02, 0x00});
      reply(out, {kId, 0x02, 0x00});
      break;
    case 0x10: {
      if (!started_) {
        violations_.push_back("bootloader: data before erase");
        break;
      }
      if (received_.size() >= declared_size_) {
        violations_.push_back("bootloader: data beyond the declared size");
        break;
      }
      const std::size_t before = received_.size();
      const std::size_t n = std::min<std::size_t>(62, declared_size_ - before);
      received_.insert(received_.end(), report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      ++data_reports_;
      if (script_.cut_after_data_reports && data_reports_ >= *script_.cut_after_data_reports) {
        cut_ = true;
        host_->remove_device(bootloader_path_);
        break;
      }
      const std::size_t after = received_.size();
      std::optional<std::uint16_t> block;
      if (after / 256 > before / 256) {
        block = static_cast<std::uint16_t>(after / 256 - 1);
      } else if (after == declared_size_) {
        block = static_cast<std::uint16_t>(after / 256);
      }
      if (block && block != script_.drop_ack) {
        acks_.emplace_back(data_reports_, *block);
        reply(out, {kId, 0x10, static_cast<std::uint8_t>(*block), static_cast<std::uint8_t>(*block >> 8)});
      }
      break;
    }
    case 0x03: {
      if (received_.size() != declared_size_) violations_.push_back("bootloader: finish before all data");
      std::uint32_t crc = static_cast<std::uint32_t>(::crc32_z(::crc32_z(0L, Z_NULL, 0), received_.data(), received_.size()));
      if (crc != declared_crc_) violations_.push_back("bootloader: 0x01 CRC differs from the data's");
      if (script_.wrong_crc) crc ^= 0x00010000;
      reply(out, {kId, 0x03, 0x00});
      std::vector<std::uint8_t> r{kId, 0x03, 0x00};
      put32(r, crc);
      reply(out, std::move(r));
      break;
    }
    case 0x04:
      if (report[2] != 0x00) {
        violations_.push_back(fmt::format("bootloader: reset mode 0x{:02x}", report[2]));
        break;
      }
      rebooted_ = true;
      script_.major = declared_major_;
      script_.minor = declared_minor_;
      script_.revision = declared_revision_;
      script_.build = declared_build_;
      host_->remove_device(bootloader_path_);
      pending_ = {clock_->now() + script_.bootloader_delay, Appearance::application};
      break;
    default:
      violations_.push_back(fmt::format("bootloader: command 0x{:02x}", command));
  }
  return {};
}

std::vector<std::uint8_t> Qv71640DfuEmulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::vector<std::pair<std::size_t, std::uint16_t>> Qv71640DfuEmulator::acks() const {
  std::lock_guard lock(mutex_);
  return acks_;
}
std::size_t Qv71640DfuEmulator::data_reports() const {
  std::lock_guard lock(mutex_);
  return data_reports_;
}
std::vector<bool> Qv71640DfuEmulator::force_requests() const {
  std::lock_guard lock(mutex_);
  return force_requests_;
}
std::vector<std::uint8_t> Qv71640DfuEmulator::application_commands() const {
  std::lock_guard lock(mutex_);
  return application_commands_;
}
std::vector<std::uint8_t> Qv71640DfuEmulator::bootloader_commands() const {
  std::lock_guard lock(mutex_);
  return bootloader_commands_;
}
bool Qv71640DfuEmulator::rebooted() const {
  std::lock_guard lock(mutex_);
  return rebooted_;
}
std::string Qv71640DfuEmulator::version_text() const {
  std::lock_guard lock(mutex_);
  return fmt::format("{}.{}.{}+{}", script_.major, script_.minor, script_.revision, script_.build);
}
std::vector<std::string> Qv71640DfuEmulator::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace murmex_keyboard::testing
