// The DFU channel commands, the connect passes and the update flow.
#include "murmex_keyboard/qv71640_firmware/dfu.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/runtime/blocking.h"
#include "murmex_keyboard/qv71640/hid/client.h"

namespace murmex_keyboard::qv71640_firmware {

using namespace std::chrono_literals;
using Report = std::vector<std::uint8_t>;

namespace {

namespace cmd {
constexpr std::uint8_t kGetVersion = 0x00;
constexpr std::uint8_t kCheckVersion = 0x01;
constexpr std::uint8_t kStart = 0x02;
constexpr std::uint8_t kFinish = 0x03;
constexpr std::uint8_t kReset = 0x04;
constexpr std::uint8_t kForce = 0x06;
constexpr std::uint8_t kData = 0x10;
constexpr std::uint8_t kChannelState = 0x20;
constexpr std::uint8_t kHandshake = 0x55;
}  // namespace cmd

constexpr std::size_t kMaxStaleReports = 64;
constexpr std::size_t kDataBytesPerReport = 62;
constexpr std::uint64_t kBlockSize = 256;
constexpr std::uint8_t kVersionIndex = 1;

constexpr std::string_view kApplicationLabel = "matching QV71640 USB application device";
constexpr std::string_view kBootloaderLabel = "QV71640 bootloader";

void put_u16(Report& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Report& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint16_t get_u16(const Report& r, std::size_t at) {
  return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8));
}
std::uint32_t get_u32(const Report& r, std::size_t at) {
  return static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
         (static_cast<std::uint32_t>(r[at + 2]) << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

void report_progress(const ProgressSink& progress, std::string_view phase, std::uint8_t percent) {
  if (progress) progress(phase, percent);
}

}  // namespace

std::string Qv71640DeviceVersion::text() const { return fmt::format("{}.{}.{}+{}", major, minor, revision, build); }

std::string VersionCheckError::display() const {
  if (const auto* status = std::get_if<std::uint8_t>(&cause)) {
    return fmt::format("DFU command 0x01 rejected with status 0x{:02x}", *status);
  }
  return std::get<std::string>(cause);
}

base::Result<std::unique_ptr<platform::HidContext>> new_hid_api(platform::HidHost& host) {
  // The port never opens devices exclusively, so there is no switch to turn off here.
  auto context = host.create_context();
  if (!context) return base::fail("open HID API", context.error());
  return context;
}

bool is_application_interface(const platform::HidDeviceInfo& device, std::uint16_t vendor_id,
                              std::uint16_t product_id) noexcept {
  return device.vendor_id == vendor_id && device.product_id == product_id && device.interface_number == 1 &&
         (device.bus_type == platform::HidBusType::Usb || device.bus_type == platform::HidBusType::Unknown);
}

namespace {
bool is_foreign_bootloader(const platform::HidDeviceInfo& device) noexcept {
  return (device.vendor_id == 0x046D && device.product_id == 0xC055) ||
         (device.usage_page == 0x008C && device.usage == 0x0006);
}
}  // namespace

bool is_bootloader_candidate(const platform::HidDeviceInfo& device, std::uint16_t vendor_id,
                             std::uint16_t product_id) noexcept {
  return is_application_interface(device, vendor_id, product_id) || is_foreign_bootloader(device);
}

base::Status ensure_no_other_bootloader_candidate(platform::HidHost& host, std::uint16_t vendor_id,
                                                  std::uint16_t product_id) {
  auto context = new_hid_api(host);
  if (!context) return std::unexpected(std::move(context.error()));
  for (const platform::HidDeviceInfo& device : (*context)->devices()) {
    if (is_foreign_bootloader(device) && !is_application_interface(device, vendor_id, product_id)) {
      return base::fail(
          "another Panchip/DFU bootloader candidate is already connected; disconnect it before updating QV71640");
    }
  }
  return {};
}

namespace {
BootloaderIdentity identity_of(const platform::HidDeviceInfo& device) {
  return {device.vendor_id, device.product_id, device.serial_number};
}

bool is_waiting_bootloader(const platform::HidDeviceInfo& device, std::uint16_t vendor_id,
                           std::uint16_t product_id) noexcept {
  return is_foreign_bootloader(device) && !is_application_interface(device, vendor_id, product_id);
}

// Whether the keyboard's application interface is listed at all: a keyboard that is
// there but slow to answer is no keyboard waiting in its bootloader.
base::Result<bool> application_listed(platform::HidHost& host, std::uint16_t vendor_id, std::uint16_t product_id) {
  auto context = new_hid_api(host);
  if (!context) return std::unexpected(std::move(context.error()));
  for (const platform::HidDeviceInfo& device : (*context)->devices()) {
    if (is_application_interface(device, vendor_id, product_id)) return true;
  }
  return false;
}

// The keyboard's own bootloader waiting alone while no keyboard is listed, found by its
// listing alone (nothing is opened). `no_keyboard` is the error when there is nothing to
// recover: a keyboard that is listed (slow, not in its bootloader) or no bootloader.
base::Result<BootloaderIdentity> find_keyboard_bootloader(platform::HidHost& host, std::uint16_t vendor_id,
                                                          std::uint16_t product_id,
                                                          const std::optional<BootloaderIdentity>& keyboard,
                                                          std::string no_keyboard) {
  auto listed = application_listed(host, vendor_id, product_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (*listed) return base::fail(std::move(no_keyboard));
  auto context = new_hid_api(host);
  if (!context) return std::unexpected(std::move(context.error()));
  std::map<std::string, BootloaderIdentity> waiting;
  for (const platform::HidDeviceInfo& device : (*context)->devices()) {
    if (is_waiting_bootloader(device, vendor_id, product_id)) waiting.emplace(device.path, identity_of(device));
  }
  if (waiting.empty()) return base::fail(std::move(no_keyboard));
  if (waiting.size() > 1) {
    return base::fail(
        "several Panchip/DFU bootloaders are connected and no QV71640 answers; connect only the QV71640 to recover "
        "it");
  }
  const BootloaderIdentity& found = waiting.begin()->second;
  if (!keyboard || *keyboard != found) return base::fail(foreign_bootloader_message(found));
  return found;
}
}  // namespace

std::string foreign_bootloader_message(const BootloaderIdentity& waiting) {
  return fmt::format(
      "a Panchip/DFU bootloader {:04x}:{:04x} is waiting, but it is not the one this QV71640's update entered; it is "
      "left alone",
      waiting.vendor_id, waiting.product_id);
}

// ---- session ----

HidSession::HidSession(std::unique_ptr<platform::HidDevice> device, const platform::HidDeviceInfo& info,
                       base::rt::Clock& clock) noexcept
    : device_(std::move(device)),
      product_name_(info.product),
      vendor_id_(info.vendor_id),
      product_id_(info.product_id),
      serial_number_(info.serial_number),
      clock_(&clock) {}

HidSession::~HidSession() = default;

base::Status HidSession::write(std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > kDfuReportLength) return base::fail("DFU HID report length is invalid");
  std::array<std::uint8_t, kDfuReportLength> report{};
  std::copy(message.begin(), message.end(), report.begin());
  if (auto written = device_->write(report); !written) return base::fail("write DFU HID report", written.error());
  // The port writes whole reports or fails, so a short write cannot be observed here.
  return {};
}

base::Result<Report> HidSession::read_matching(std::uint8_t command, std::chrono::milliseconds limit,
                                               std::string_view label) {
  const auto deadline = clock_->now() + limit;
  std::array<std::uint8_t, kDfuReportLength> buffer{};
  for (auto now = clock_->now(); now < deadline; now = clock_->now()) {
    const auto remaining =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(1));
    auto n = device_->read(buffer, remaining);
    if (!n) return base::fail(fmt::format("read {}", label), n.error());
    if (*n >= 2 && buffer[0] == kDfuReportId && buffer[1] == command) return Report(buffer.begin(), buffer.begin() + *n);
  }
  return base::fail(fmt::format("timeout waiting for {}", label));
}

base::Status HidSession::flush_stale_input() {
  std::array<std::uint8_t, kDfuReportLength> buffer{};
  for (std::size_t i = 0; i < kMaxStaleReports; ++i) {
    auto n = device_->read(buffer, 0ms);
    if (!n) return base::fail("flush stale DFU HID report", n.error());
    if (*n == 0) return {};
  }
  return base::fail("too many stale DFU HID reports before handshake");
}

base::Result<HidSession> HidSession::connect(const DfuEnvironment& env, std::uint16_t vendor_id,
                                             std::uint16_t product_id, Side side,
                                             std::chrono::milliseconds limit, const BootloaderIdentity* waiting) {
  const bool bootloader = side != Side::application;
  const std::string_view label = bootloader ? kBootloaderLabel : kApplicationLabel;
  base::rt::Clock& clock = *env.clock;
  const auto deadline = clock.now() + limit;
  std::optional<std::string> last_error;
  for (;;) {
    auto context = new_hid_api(*env.host);
    if (!context) return std::unexpected(std::move(context.error()));
    std::set<std::string> seen;
    std::vector<HidSession> responders;
    for (const platform::HidDeviceInfo& info : (*context)->devices()) {
      bool matches = false;
      switch (side) {
        case Side::application: matches = is_application_interface(info, vendor_id, product_id); break;
        case Side::bootloader: matches = is_bootloader_candidate(info, vendor_id, product_id); break;
        case Side::waiting_bootloader:
          matches = is_waiting_bootloader(info, vendor_id, product_id) && waiting != nullptr &&
                    identity_of(info) == *waiting;
          break;
      }
      if (!matches || !seen.insert(info.path).second) continue;
      auto device = (*context)->open_path(info.path);
      if (!device) {
        last_error = fmt::format("open {}: {}", label, device.error());
        continue;
      }
      HidSession session(std::move(*device), info, clock);
      if (auto flushed = session.flush_stale_input(); !flushed) {
        last_error = std::move(flushed.error());
        continue;
      }
      const std::array<std::uint8_t, 2> handshake{kDfuReportId, cmd::kHandshake};
      if (auto sent = session.write(handshake); !sent) {
        last_error = std::move(sent.error());
        continue;
      }
      if (auto reply = session.read_matching(cmd::kHandshake, 500ms, "DFU handshake"); !reply) {
        last_error = std::move(reply.error());
        continue;
      }
      responders.push_back(std::move(session));
      if (responders.size() > 1) {
        return base::fail(fmt::format("multiple handshake-responsive {} candidates found; connect exactly one QV71640 by USB",
                                      label));
      }
    }
    if (responders.size() == 1) return std::move(responders.front());
    if (clock.now() >= deadline) {
      if (last_error) return base::fail(std::move(*last_error));
      return base::fail(fmt::format("no {} found; connect one QV71640 by USB", label));
    }
    base::rt::blocking_sleep(clock, 250ms);
  }
}

base::Result<HidSession> HidSession::connect_application(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                         std::uint16_t product_id, std::chrono::milliseconds limit) {
  return connect(env, vendor_id, product_id, Side::application, limit);
}

base::Result<HidSession> HidSession::connect_bootloader(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                        std::uint16_t product_id, std::chrono::milliseconds limit) {
  return connect(env, vendor_id, product_id, Side::bootloader, limit);
}

base::Result<HidSession> HidSession::connect_waiting_bootloader(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                                std::uint16_t product_id,
                                                                const BootloaderIdentity& identity,
                                                                std::chrono::milliseconds limit) {
  return connect(env, vendor_id, product_id, Side::waiting_bootloader, limit, &identity);
}

base::Result<Qv71640DeviceVersion> HidSession::get_version(std::uint8_t index) {
  const std::array<std::uint8_t, 3> request{kDfuReportId, cmd::kGetVersion, index};
  if (auto sent = write(request); !sent) return std::unexpected(std::move(sent.error()));
  auto reply = read_matching(cmd::kGetVersion, 600ms, "DFU device version");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->size() < 11 || (*reply)[2] != index) return base::fail("DFU device version response is invalid");
  return Qv71640DeviceVersion{
      .build = get_u32(*reply, 7), .revision = get_u16(*reply, 5), .major = (*reply)[3], .minor = (*reply)[4]};
}

base::Status HidSession::reset_to_bootloader() {
  const std::array<std::uint8_t, 3> request{kDfuReportId, cmd::kReset, 0x02};
  if (auto sent = write(request); !sent) return sent;
  // The keyboard may reset before it answers: a missing acknowledgement is normal.
  (void)read_matching(cmd::kReset, 300ms, "bootloader reset ACK");
  return {};
}

base::Status HidSession::end(bool reboot) {
  const std::array<std::uint8_t, 3> request{kDfuReportId, cmd::kReset, static_cast<std::uint8_t>(reboot ? 0x00 : 0x01)};
  return write(request);
}

base::Status HidSession::set_ep1(std::uint8_t state) {
  const std::array<std::uint8_t, 3> request{kDfuReportId, cmd::kChannelState, state};
  if (auto sent = write(request); !sent) return sent;
  auto reply = read_matching(cmd::kChannelState, 500ms, "DFU channel state");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->size() < 3 || (*reply)[2] != state) return base::fail("DFU channel state response does not match");
  return {};
}

base::Status HidSession::set_force(bool on) {
  const std::array<std::uint8_t, 3> request{kDfuReportId, cmd::kForce, static_cast<std::uint8_t>(on ? 0x00 : 0x01)};
  if (auto sent = write(request); !sent) return sent;
  auto reply = read_matching(cmd::kForce, 500ms, "DFU force-mode state");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<void, VersionCheckError> HidSession::check_version(const Qv71640FirmwareImage& image) {
  Report request{kDfuReportId, cmd::kCheckVersion};
  put_u32(request, image.load_address);
  request.push_back(image.major);
  request.push_back(image.minor);
  put_u16(request, image.revision);
  put_u32(request, image.build);
  put_u32(request, static_cast<std::uint32_t>(image.bytes.size()));
  put_u32(request, image.crc32);
  if (auto sent = write(request); !sent) return std::unexpected(VersionCheckError{std::move(sent.error())});
  auto reply = read_matching(cmd::kCheckVersion, 800ms, "firmware version check");
  if (!reply) return std::unexpected(VersionCheckError{std::move(reply.error())});
  if (reply->size() < 3) return std::unexpected(VersionCheckError{std::string("DFU command 0x01 response is too short")});
  if ((*reply)[2] != 0) return std::unexpected(VersionCheckError{(*reply)[2]});
  return {};
}

base::Status HidSession::start() {
  const std::array<std::uint8_t, 2> request{kDfuReportId, cmd::kStart};
  if (auto sent = write(request); !sent) return sent;
  if (auto ack = read_matching(cmd::kStart, 500ms, "DFU start ACK"); !ack) return std::unexpected(std::move(ack.error()));
  auto result = read_matching(cmd::kStart, 5s, "DFU erase result");
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->size() < 3) return base::fail(fmt::format("DFU command 0x{:02x} response is too short", cmd::kStart));
  if ((*result)[2] != 0) {
    return base::fail(fmt::format("DFU command 0x{:02x} rejected with status 0x{:02x}", cmd::kStart, (*result)[2]));
  }
  return {};
}

base::Result<std::uint32_t> HidSession::finish() {
  const std::array<std::uint8_t, 2> request{kDfuReportId, cmd::kFinish};
  if (auto sent = write(request); !sent) return std::unexpected(std::move(sent.error()));
  if (auto ack = read_matching(cmd::kFinish, 500ms, "DFU finish ACK"); !ack) {
    return std::unexpected(std::move(ack.error()));
  }
  auto result = read_matching(cmd::kFinish, 5s, "DFU CRC result");
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->size() < 7) return base::fail("DFU CRC response is too short");
  const std::uint32_t crc = get_u32(*result, 3);
  if ((*result)[2] != 0) {
    return base::fail(fmt::format("DFU command 0x03 rejected with status 0x{:02x}, device CRC32 {:08X}", (*result)[2], crc));
  }
  return crc;
}

base::Status HidSession::send_data(std::span<const std::uint8_t> chunk) {
  Report request{kDfuReportId, cmd::kData};
  request.insert(request.end(), chunk.begin(), chunk.end());
  return write(request);
}

// ---- probe and update ----

base::Result<Qv71640FirmwareDevice> probe_qv71640_firmware_device(
    const DfuEnvironment& env, std::uint16_t vendor_id, std::uint16_t product_id,
    const std::optional<BootloaderIdentity>& keyboard_bootloader) {
  auto operation = qv71640::hid::begin_regular_device_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto session = HidSession::connect_application(env, vendor_id, product_id, 700ms);
  if (!session) {
    // A keyboard an interrupted update left in its bootloader is still there to update;
    // one listed on its application interface is not in its bootloader, however slow.
    // Only the keyboard's own bootloader is opened.
    if (!keyboard_bootloader) return std::unexpected(std::move(session.error()));
    auto own = find_keyboard_bootloader(*env.host, vendor_id, product_id, keyboard_bootloader, session.error());
    if (!own) return std::unexpected(std::move(own.error()));
    if (auto waiting = HidSession::connect_waiting_bootloader(env, vendor_id, product_id, *own, 0ms)) {
      return Qv71640FirmwareDevice{waiting->product_name(), {}, waiting->vendor_id(), waiting->product_id(), true};
    }
    return std::unexpected(std::move(session.error()));
  }
  auto version = session->get_version(kVersionIndex);
  if (!version) return std::unexpected(std::move(version.error()));
  return Qv71640FirmwareDevice{session->product_name(), *version, session->vendor_id(), session->product_id()};
}

namespace {

// The 0x10 acknowledgement of block `expected`.
base::Status await_block_ack(HidSession& session, std::uint64_t expected) {
  if (expected > 0xFFFF) return base::fail("firmware has too many DFU blocks");
  auto ack = session.read_matching(0x10, 1500ms, "data block ACK");
  if (!ack) return std::unexpected(std::move(ack.error()));
  if (ack->size() < 4) return base::fail("DFU data block acknowledgement is too short");
  const std::uint16_t index = get_u16(*ack, 2);
  if (index != expected) return base::fail(fmt::format("DFU acknowledged block {}, expected {}", index, expected));
  return {};
}

// Erase, data, CRC, force-mode switch-off (when on) and reboot. `force_off_sent` tells
// the caller whether force mode was already switched off on the way.
base::Status transfer_body(HidSession& session, base::rt::Clock& clock, const Qv71640FirmwareImage& image,
                           bool force_on, bool& force_off_sent, const ProgressSink& progress) {
  report_progress(progress, "erasing", 18);
  if (auto started = session.start(); !started) return started;

  const std::span<const std::uint8_t> bytes(image.bytes);
  const std::uint64_t total = bytes.size();
  std::uint64_t sent = 0;
  std::uint64_t next_boundary = kBlockSize;
  while (sent < total) {
    const std::uint64_t n = std::min<std::uint64_t>(kDataBytesPerReport, total - sent);
    if (auto written = session.send_data(bytes.subspan(sent, n)); !written) return written;
    sent += n;
    if (sent >= next_boundary) {
      const std::uint64_t whole = sent / kBlockSize;
      next_boundary = (whole + 1) * kBlockSize;
      if (auto acked = await_block_ack(session, whole - 1); !acked) return acked;
    } else if (sent == total) {
      if (auto acked = await_block_ack(session, sent / kBlockSize); !acked) return acked;
    } else {
      base::rt::blocking_sleep(clock, 1ms);
    }
    const std::uint64_t percent = std::min<std::uint64_t>(92, 20 + (72 * sent) / total);
    report_progress(progress, "transferring", static_cast<std::uint8_t>(percent));
  }

  report_progress(progress, "verifying", 94);
  auto crc = session.finish();
  if (!crc) return std::unexpected(std::move(crc.error()));
  if (*crc != image.crc32) {
    return base::fail(fmt::format("device CRC32 {:08X} does not match expected {:08X}", *crc, image.crc32));
  }
  if (force_on) {
    force_off_sent = true;
    if (auto off = session.set_force(false); !off) return off;
  }
  report_progress(progress, "rebooting", 98);
  if (auto ended = session.end(true); !ended) return ended;
  report_progress(progress, "complete", 100);
  return {};
}

base::Status transfer(HidSession& session, base::rt::Clock& clock, const Qv71640FirmwareImage& image, bool force_on,
                      const ProgressSink& progress) {
  bool force_off_sent = false;
  auto outcome = transfer_body(session, clock, image, force_on, force_off_sent, progress);
  if (!outcome && force_on && !force_off_sent) (void)session.set_force(false);
  return outcome;
}

}  // namespace

namespace {
base::Result<Qv71640FirmwareDevice> flash_from_bootloader(HidSession& session, base::rt::Clock& clock,
                                                          Qv71640FirmwareImage image, const ProgressSink& progress,
                                                          const Qv71640FirmwareDevice& previous);
}  // namespace

base::Result<Qv71640FirmwareDevice> upgrade_qv71640_firmware(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                            std::uint16_t product_id, Qv71640FirmwareImage image,
                                                            const ProgressSink& progress,
                                                            const UpgradeOptions& options) {
  base::rt::Clock& clock = *env.clock;
  const auto operation = qv71640::hid::begin_firmware_update_operation();

  Qv71640FirmwareDevice previous;
  {
    auto application = HidSession::connect_application(env, vendor_id, product_id, 900ms);
    if (!application) {
      // A keyboard waiting in its bootloader (an update cut after the erase by a lost
      // cable or power) has no application left: the transfer starts over from there. A
      // bootloader answers for whatever device it belongs to, so only the one this
      // keyboard's update entered is recovered, alone, while no keyboard is listed (one
      // that is listed but did not answer in time is slow, not in its bootloader), and
      // only once the user confirmed it. Nothing is opened before that.
      auto own = find_keyboard_bootloader(*env.host, vendor_id, product_id, options.recovery.keyboard_bootloader,
                                          application.error());
      if (!own) return std::unexpected(std::move(own.error()));
      if (!options.recovery.confirmed) return base::fail(std::string(kRecoveryNeedsConfirmation));
      auto waiting = HidSession::connect_waiting_bootloader(env, vendor_id, product_id, *own, 0ms);
      if (!waiting) return std::unexpected(std::move(waiting.error()));
      report_progress(progress, "recovering", 5);
      previous = Qv71640FirmwareDevice{waiting->product_name(), {}, waiting->vendor_id(), waiting->product_id(), true};
      return flash_from_bootloader(*waiting, clock, std::move(image), progress, previous);
    }
    auto version = application->get_version(kVersionIndex);
    if (!version) return std::unexpected(std::move(version.error()));
    previous = Qv71640FirmwareDevice{application->product_name(), *version, application->vendor_id(),
                                     application->product_id()};

    report_progress(progress, "device_matched", 5);
    if (auto alone = ensure_no_other_bootloader_candidate(*env.host, vendor_id, product_id); !alone) {
      return std::unexpected(std::move(alone.error()));
    }
    report_progress(progress, "entering_bootloader", 8);
    if (auto reset = application->reset_to_bootloader(); !reset) return std::unexpected(std::move(reset.error()));
  }  // the application session closes here
  base::rt::blocking_sleep(clock, 550ms);

  auto bootloader = HidSession::connect_bootloader(env, vendor_id, product_id, 10s);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  if (options.bootloader_entered) options.bootloader_entered(bootloader->identity());
  return flash_from_bootloader(*bootloader, clock, std::move(image), progress, previous);
}

namespace {

// From the bootloader connected on: version check (validated force mode when the
// keyboard rejects it), then the transfer.
base::Result<Qv71640FirmwareDevice> flash_from_bootloader(HidSession& session, base::rt::Clock& clock,
                                                          Qv71640FirmwareImage image, const ProgressSink& progress,
                                                          const Qv71640FirmwareDevice& previous) {
  HidSession* bootloader = &session;
  report_progress(progress, "bootloader_connected", 12);
  (void)bootloader->set_ep1(0);

  report_progress(progress, "checking_version", 15);
  auto checked = bootloader->check_version(image);
  base::Status transferred;
  if (checked) {
    transferred = transfer(*bootloader, clock, image, false, progress);
  } else if (const auto* status = std::get_if<std::uint8_t>(&checked.error().cause)) {
    const std::uint8_t rejected = *status;
    if (auto forced = bootloader->set_force(true); !forced) {
      return base::fail(fmt::format(
          "firmware version check was rejected with status 0x{:02x}; enabling validated force mode failed: {}",
          rejected, forced.error()));
    }
    auto rechecked = bootloader->check_version(image);
    if (!rechecked) {
      (void)bootloader->set_force(false);
      return base::fail("firmware version check failed in validated force mode", rechecked.error().display());
    }
    transferred = transfer(*bootloader, clock, image, true, progress);
  } else {
    return base::fail("firmware version check failed", checked.error().display());
  }
  if (!transferred) return std::unexpected(std::move(transferred.error()));
  return previous;
}

}  // namespace

}  // namespace murmex_keyboard::qv71640_firmware
