// A QV71640 on its DFU channel behind the fake HID host, for tests: the application
// interface (28E9:3297, interface 1) answers the handshake and the version and, on the
// reset into the bootloader, leaves the enumeration; after a delay on the clock the
// bootloader (usage page 0x008C, usage 0x0006) appears, runs the version check, force
// mode, erase, data with block acknowledgements and the CRC, and reboots back into the
// application on 0x04 0x00. It checks every report and plays scripted faults.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::testing {

struct DfuScript {
  enum class Force { accept, reject_again, silent };
  bool acknowledge_reset = true;
  std::uint8_t version_check_status = 0;  // the 0x01 status while force mode is off
  Force force = Force::accept;            // force mode: a later 0x01 passes, is rejected again, or 0x06 goes unanswered
  bool wrong_crc = false;                 // the 0x03 result carries another CRC
  std::optional<std::uint16_t> drop_ack;  // this block's acknowledgement never comes
  // The cable is pulled after this many data reports (the erase done): the bootloader
  // leaves the enumeration and answers nothing until reconnect().
  std::optional<std::size_t> cut_after_data_reports;
  base::rt::Clock::Duration bootloader_delay = std::chrono::milliseconds(300);
  std::uint8_t major = 1, minor = 1;      // the running firmware's version
  std::uint16_t revision = 0;
  std::uint32_t build = 9;
  // From the second version request on, the application answers this build (the
  // keyboard changed between two reads).
  std::optional<std::uint32_t> build_after_first_version;
  // How the bootloader is listed: another device's bootloader of the same chip may
  // differ from the keyboard's in its ids or only in its serial.
  std::uint16_t bootloader_vendor_id = 0x36B0;
  std::uint16_t bootloader_product_id = 0x0DF0;
  std::optional<std::string> bootloader_serial;
};

class Qv71640DfuEmulator {
 public:
  static constexpr std::string_view kApplicationPath = "/dev/hidraw-qv71640-dfu";
  static constexpr std::string_view kBootloaderPath = "/dev/hidraw-panchip-bootloader-";

  Qv71640DfuEmulator(base::rt::Clock& clock, platform::fake::FakeHidHost& host, DfuScript script = {},
                     std::string application_path = std::string(kApplicationPath));
  ~Qv71640DfuEmulator();
  Qv71640DfuEmulator(const Qv71640DfuEmulator&) = delete;
  Qv71640DfuEmulator& operator=(const Qv71640DfuEmulator&) = delete;

  // Lists the application interface on the fake host.
  void attach();
  // The cable back after a cut: the keyboard, its application erased, comes up in its
  // bootloader, which has forgotten the interrupted transfer.
  void reconnect();
  // The host to hand to the code under test: each enumeration first lists the devices
  // whose appearance is due on the clock.
  [[nodiscard]] platform::HidHost& host() noexcept;

  // ---- record ----
  [[nodiscard]] std::vector<std::uint8_t> received() const;  // image bytes the bootloader holds
  // (data report number, counted from 1; acknowledged block index), in order.
  [[nodiscard]] std::vector<std::pair<std::size_t, std::uint16_t>> acks() const;
  [[nodiscard]] std::size_t data_reports() const;
  // Every 0x06 in order: true enables, false disables.
  [[nodiscard]] std::vector<bool> force_requests() const;
  [[nodiscard]] std::vector<std::uint8_t> application_commands() const;
  [[nodiscard]] std::vector<std::uint8_t> bootloader_commands() const;
  [[nodiscard]] bool rebooted() const;
  // The version the application reports now (after a reboot: the image's).
  [[nodiscard]] std::string version_text() const;
  // Requests that broke the channel's rules, each with the rule.
  [[nodiscard]] std::vector<std::string> violations() const;

 private:
  class SettlingHost;
  enum class Appearance { application, bootloader };

  base::Status on_application_write(std::span<const std::uint8_t> report);
  base::Status on_bootloader_write(std::span<const std::uint8_t> report);
  void reply(platform::fake::FakeHidEndpoint& endpoint, std::vector<std::uint8_t> bytes);
  bool check_report(std::span<const std::uint8_t> report, std::string_view side);
  void settle();
  void list(Appearance which);

  base::rt::Clock* clock_;
  platform::fake::FakeHidHost* host_;
  std::unique_ptr<SettlingHost> settling_;
  std::string application_path_;
  std::string bootloader_path_;  // kBootloaderPath followed by the application path's file name
  std::shared_ptr<platform::fake::FakeHidEndpoint> application_;
  std::shared_ptr<platform::fake::FakeHidEndpoint> bootloader_;

  mutable std::mutex mutex_;
  DfuScript script_;
  std::optional<std::pair<base::rt::Clock::TimePoint, Appearance>> pending_;
  bool force_on_ = false;
  bool checked_ = false;
  bool started_ = false;
  bool rebooted_ = false;
  bool cut_ = false;
  std::uint32_t declared_size_ = 0;
  std::uint8_t declared_major_ = 0, declared_minor_ = 0;
  std::uint16_t declared_revision_ = 0;
  std::uint32_t declared_build_ = 0;
  std::uint32_t declared_crc_ = 0;
  std::vector<std::uint8_t> received_;
  std::size_t data_reports_ = 0;
  std::vector<std::pair<std::size_t, std::uint16_t>> acks_;
  std::vector<bool> force_requests_;
  std::vector<std::uint8_t> application_commands_;
  std::vector<std::uint8_t> bootloader_commands_;
  std::vector<std::string> violations_;
};

}  // namespace murmex_keyboard::testing
