// The QV71640 DFU channel (64-byte HID reports beginning 0x0A) and the firmware update
// over it: finding exactly one keyboard, reading its version, switching it into its
// bootloader, erasing, sending the image with per-block acknowledgements, the CRC
// check and the reboot. Every call blocks; time comes from the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640_firmware/image.h"
#include "platform/hid.h"

namespace murmex_keyboard::qv71640_firmware {

inline constexpr std::size_t kDfuReportLength = 64;
inline constexpr std::uint8_t kDfuReportId = 0x0A;

struct Qv71640DeviceVersion {
  std::uint32_t build = 0;
  std::uint16_t revision = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  // "major.minor.revision+build", the image's version form.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Qv71640DeviceVersion&, const Qv71640DeviceVersion&) = default;
};

// How a bootloader is listed on USB. A bootloader answers the DFU channel whatever
// device it belongs to; this is what tells the keyboard's own from another one.
struct BootloaderIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  friend bool operator==(const BootloaderIdentity&, const BootloaderIdentity&) = default;
};

struct Qv71640FirmwareDevice {
  std::optional<std::string> product_name;
  Qv71640DeviceVersion version;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // Found waiting in its bootloader (an interrupted update): no version to read.
  bool in_bootloader = false;
};

// What a recovery (writing to a keyboard an interrupted update left in its bootloader)
// needs: the keyboard's bootloader as the update that entered it saw it, and the user's
// consent. Without either nothing is written to a waiting bootloader.
struct RecoveryConsent {
  std::optional<BootloaderIdentity> keyboard_bootloader;
  bool confirmed = false;
};

struct UpgradeOptions {
  RecoveryConsent recovery;
  // Called with the bootloader the keyboard reset into, once it answered and before the
  // erase: the identity a later recovery needs. Must not throw.
  std::function<void(const BootloaderIdentity&)> bootloader_entered;
};

// A waiting bootloader that is not the keyboard's (or no update recorded the keyboard's):
// "a Panchip/DFU bootloader <vid>:<pid> is waiting, but it is not the one this QV71640's
// update entered; it is left alone".
[[nodiscard]] std::string foreign_bootloader_message(const BootloaderIdentity& waiting);
// The keyboard's own bootloader waits, and the user has not confirmed the recovery.
inline constexpr std::string_view kRecoveryNeedsConfirmation =
    "the QV71640 is waiting in its bootloader after an interrupted update; confirm the recovery to write the "
    "firmware to it";

// A failed version check: a message, or the keyboard's rejection with its status.
struct VersionCheckError {
  std::variant<std::string, std::uint8_t> cause;
  [[nodiscard]] bool is_rejection() const noexcept { return std::holds_alternative<std::uint8_t>(cause); }
  // The message, or "DFU command 0x01 rejected with status 0x<status>".
  [[nodiscard]] std::string display() const;
};

// Where the DFU code finds devices and time. Both must outlive every call.
struct DfuEnvironment {
  platform::HidHost* host = nullptr;
  base::rt::Clock* clock = nullptr;
};

// Called with a phase word and a percentage (0 to 100); must not throw.
using ProgressSink = std::function<void(std::string_view phase, std::uint8_t percent)>;

// A fresh enumeration: "open HID API: <cause>" on failure.
[[nodiscard]] base::Result<std::unique_ptr<platform::HidContext>> new_hid_api(platform::HidHost& host);

// The keyboard's application interface: the configured ids, interface 1, USB or unknown bus.
[[nodiscard]] bool is_application_interface(const platform::HidDeviceInfo& device, std::uint16_t vendor_id,
                                            std::uint16_t product_id) noexcept;
// The application interface, a 046D:C055 device, or usage page 0x008C usage 0x0006.
[[nodiscard]] bool is_bootloader_candidate(const platform::HidDeviceInfo& device, std::uint16_t vendor_id,
                                           std::uint16_t product_id) noexcept;

// Fails when a bootloader candidate other than the application interface is listed.
[[nodiscard]] base::Status ensure_no_other_bootloader_candidate(platform::HidHost& host, std::uint16_t vendor_id,
                                                                std::uint16_t product_id);

// One opened DFU device; closing (destruction) closes the device. One thread at a time.
class HidSession {
 public:
  // The one interface that answers the handshake within `limit`, passes of fresh
  // enumerations 250 ms apart; a second responder fails at once.
  [[nodiscard]] static base::Result<HidSession> connect_application(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                                    std::uint16_t product_id,
                                                                    std::chrono::milliseconds limit);
  [[nodiscard]] static base::Result<HidSession> connect_bootloader(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                                   std::uint16_t product_id,
                                                                   std::chrono::milliseconds limit);
  // A bootloader listed on its own with `identity`, not the application interface: a
  // keyboard an interrupted update left there. No other device is opened.
  [[nodiscard]] static base::Result<HidSession> connect_waiting_bootloader(const DfuEnvironment& env,
                                                                           std::uint16_t vendor_id,
                                                                           std::uint16_t product_id,
                                                                           const BootloaderIdentity& identity,
                                                                           std::chrono::milliseconds limit);

  HidSession(HidSession&&) noexcept = default;
  HidSession& operator=(HidSession&&) noexcept = default;
  ~HidSession();

  [[nodiscard]] const std::optional<std::string>& product_name() const noexcept { return product_name_; }
  [[nodiscard]] std::uint16_t vendor_id() const noexcept { return vendor_id_; }
  [[nodiscard]] std::uint16_t product_id() const noexcept { return product_id_; }
  [[nodiscard]] BootloaderIdentity identity() const { return {vendor_id_, product_id_, serial_number_}; }

  // One request of 1 to 64 bytes, zero-padded to 64.
  [[nodiscard]] base::Status write(std::span<const std::uint8_t> message);
  // The first reply to `command` within `limit` (others are dropped).
  [[nodiscard]] base::Result<std::vector<std::uint8_t>> read_matching(std::uint8_t command,
                                                                      std::chrono::milliseconds limit,
                                                                      std::string_view label);
  [[nodiscard]] base::Result<Qv71640DeviceVersion> get_version(std::uint8_t index);
  // Into the bootloader; an acknowledgement is waited for 300 ms and not required.
  [[nodiscard]] base::Status reset_to_bootloader();
  // Ends the session on the keyboard: reboot (0x00) or not (0x01); waits for nothing.
  [[nodiscard]] base::Status end(bool reboot);
  // Erase: acknowledgement, then the erase result.
  [[nodiscard]] base::Status start();
  // The keyboard's CRC-32 of what it received.
  [[nodiscard]] base::Result<std::uint32_t> finish();
  [[nodiscard]] base::Status set_ep1(std::uint8_t state);
  [[nodiscard]] base::Status set_force(bool on);
  [[nodiscard]] std::expected<void, VersionCheckError> check_version(const Qv71640FirmwareImage& image);
  // One 0x10 data report of at most 62 bytes.
  [[nodiscard]] base::Status send_data(std::span<const std::uint8_t> chunk);

 private:
  HidSession(std::unique_ptr<platform::HidDevice> device, const platform::HidDeviceInfo& info,
             base::rt::Clock& clock) noexcept;
  enum class Side { application, bootloader, waiting_bootloader };
  [[nodiscard]] static base::Result<HidSession> connect(const DfuEnvironment& env, std::uint16_t vendor_id,
                                                        std::uint16_t product_id, Side side,
                                                        std::chrono::milliseconds limit,
                                                        const BootloaderIdentity* waiting = nullptr);
  [[nodiscard]] base::Status flush_stale_input();

  std::unique_ptr<platform::HidDevice> device_;
  std::optional<std::string> product_name_;
  std::uint16_t vendor_id_ = 0;
  std::uint16_t product_id_ = 0;
  std::optional<std::string> serial_number_;
  base::rt::Clock* clock_ = nullptr;
};

// Finds the keyboard's application interface and reads its version (index 1), or else
// the keyboard waiting in its bootloader: only `keyboard_bootloader` (none: no bootloader
// is looked at), alone, while no keyboard is listed; another waiting bootloader fails
// with foreign_bootloader_message. Refused with "QV71640 firmware update is in progress"
// while an update runs.
[[nodiscard]] base::Result<Qv71640FirmwareDevice> probe_qv71640_firmware_device(
    const DfuEnvironment& env, std::uint16_t vendor_id, std::uint16_t product_id,
    const std::optional<BootloaderIdentity>& keyboard_bootloader = std::nullopt);

// Updates the keyboard to `image`, reporting progress through `progress`; holds the
// device-operation lock exclusively throughout. A keyboard an interrupted update left
// in its bootloader is updated from there (phase "recovering"), only as
// `options.recovery` allows: its own bootloader, and confirmed (else
// kRecoveryNeedsConfirmation, with nothing written). The device as found before the
// update, or the first failure's text.
[[nodiscard]] base::Result<Qv71640FirmwareDevice> upgrade_qv71640_firmware(const DfuEnvironment& env,
                                                                          std::uint16_t vendor_id,
                                                                          std::uint16_t product_id,
                                                                          Qv71640FirmwareImage image,
                                                                          const ProgressSink& progress,
                                                                          const UpgradeOptions& options = {});

}  // namespace murmex_keyboard::qv71640_firmware
