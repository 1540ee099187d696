// The QV71640 firmware update of the settings pages: the compiled-in source
// configuration, the bounded download and image check, the confirmation check, the
// progress event, and the two commands that drive the keyboard's DFU flow.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/run.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/url.h"
#include "murmex_keyboard/qv71640_firmware/image.h"

namespace base::http {
class Client;
}  // namespace base::http
namespace base::rt {
class Clock;
}  // namespace base::rt
namespace platform {
class HidHost;
}  // namespace platform

namespace app_lib::qv71640_firmware_update {

using murmex_keyboard::qv71640_firmware::Qv71640FirmwareImage;

inline constexpr std::string_view kProgressEvent = "qv71640-firmware-progress";
// The settings key of the maker's firmware signing key hash (64 hex characters). Until
// it holds one, every image is refused as signed with another key.
inline constexpr std::string_view kVendorKeySetting = "qv71640_firmware_vendor_key_sha256";
// The settings key of the bootloader the keyboard's last update entered ({"vendorId",
// "productId", "serialNumber"}): the only bootloader a recovery writes to.
inline constexpr std::string_view kKeyboardBootloaderSetting = "qv71640_firmware_keyboard_bootloader";
inline constexpr std::uint64_t kMaxFirmwareBytes = 2'097'152;
inline constexpr std::uint16_t kVendorId = 0x28E9;
inline constexpr std::uint16_t kProductId = 0x3297;

struct Qv71640FirmwareUpdateInfo {
  std::string firmware_version;
  std::uint64_t size = 0;
  std::string sha256;
  std::string source_host;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};
constexpr auto json_record(base::json::Tag<Qv71640FirmwareUpdateInfo>) {
  using namespace base::json;
  using T = Qv71640FirmwareUpdateInfo;
  return record<T>("Qv71640FirmwareUpdateInfo", field("firmwareVersion", &T::firmware_version),
                   field("size", &T::size), field("sha256", &T::sha256), field("sourceHost", &T::source_host),
                   field("vendorId", &T::vendor_id), field("productId", &T::product_id));
}

struct Qv71640FirmwareUpgradeResult {
  std::string firmware_version;
  std::string previous_device_version;
  std::uint64_t size = 0;
  std::string sha256;
};
constexpr auto json_record(base::json::Tag<Qv71640FirmwareUpgradeResult>) {
  using namespace base::json;
  using T = Qv71640FirmwareUpgradeResult;
  return record<T>("Qv71640FirmwareUpgradeResult", field("firmwareVersion", &T::firmware_version),
                   field("previousDeviceVersion", &T::previous_device_version), field("size", &T::size),
                   field("sha256", &T::sha256));
}

struct Qv71640FirmwareProgressEvent {
  std::string phase;
  std::uint8_t progress = 0;
};
constexpr auto json_record(base::json::Tag<Qv71640FirmwareProgressEvent>) {
  using namespace base::json;
  using T = Qv71640FirmwareProgressEvent;
  return record<T>("Qv71640FirmwareProgressEvent", field("phase", &T::phase), field("progress", &T::progress));
}

// Where the firmware comes from and which keyboard it is for.
struct FirmwareConfig {
  std::string source_url;  // trimmed
  base::url::Url url;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;

  [[nodiscard]] Qv71640FirmwareUpdateInfo info(std::string source_host, const Qv71640FirmwareImage& image) const;
};

// The configuration compiled into the program (its source URL is a build setting).
[[nodiscard]] std::string_view compiled_config_json() noexcept;
// Reads a configuration document: keys sourceUrl, vendorId, productId, all required,
// duplicates refused; an HTTPS URL with a host and no credentials, for 28E9:3297.
[[nodiscard]] base::Result<FirmwareConfig> load_config(std::string_view json);

// Time limits of the download.
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{45'000};
};

// A client on the system roots (SSL_CERT_FILE when set); "create firmware download
// client: <cause>" when it cannot be built.
[[nodiscard]] base::Result<std::unique_ptr<base::http::Client>> firmware_client();
// GET of the source URL without following redirects; 4xx and 5xx fail, any other
// status's body is checked as an image. The body is bounded at 2 MiB, by its declared
// length and while it is read. Blocks; run it on the blocking pool.
[[nodiscard]] base::Result<Qv71640FirmwareImage> download_and_parse_firmware(const FirmwareConfig& config,
                                                                            std::string_view vendor_key_sha256,
                                                                            const DownloadOptions& options = {});
// The user's confirmed SHA-256 (trimmed, any case) against the image's.
[[nodiscard]] base::Status validate_confirmed_image(std::string_view expected_sha256,
                                                    const Qv71640FirmwareImage& image);
// Sends "qv71640-firmware-progress" to every window, the progress capped at 100; a
// failure to send is logged and swallowed.
void emit_progress(const AppHandle& app, std::string_view phase, std::uint8_t progress);

// The signing key hash setting as saved (empty when missing or not a text).
[[nodiscard]] std::string vendor_key_setting(const AppHandle& app);

struct FirmwareUpdateOptions {
  std::string config_json{compiled_config_json()};
  platform::HidHost* hid_host = nullptr;  // none: the system's HID devices
  base::rt::Clock* device_clock = nullptr;  // none: the runtime's clock
  DownloadOptions download{};
};

// Registers get_qv71640_firmware_update_info and upgrade_qv71640_firmware_from_config
// (arguments "expectedSha256" and, to recover a keyboard an interrupted update left in
// its bootloader, "confirmRecovery": true).
void register_qv71640_firmware_update_module(AppOptions& options, FirmwareUpdateOptions module = {});

}  // namespace app_lib::qv71640_firmware_update
