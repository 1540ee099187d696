// HID devices: listing the interfaces of attached HID devices, opening one by its
// path, writing output reports and reading input reports with a time-out. The shape
// follows the HID library (hidapi) the product uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

enum class HidBusType : std::uint8_t { Unknown, Usb, Bluetooth, I2c, Spi };

// One listed interface (top-level collection) of a HID device, with the library's fields.
struct HidDeviceInfo {
  std::string path;  // the library's path bytes, without a terminating zero
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // UTF-8
  std::uint16_t release_number = 0;
  std::optional<std::string> manufacturer;  // UTF-8
  std::optional<std::string> product;       // UTF-8
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::int32_t interface_number = -1;
  HidBusType bus_type = HidBusType::Unknown;

  friend bool operator==(const HidDeviceInfo&, const HidDeviceInfo&) = default;
};

// One open device. Used by one thread at a time; closed when destroyed.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report (report id first). Error: the library's text.
  [[nodiscard]] virtual base::Status write(std::span<const std::uint8_t> report) = 0;
  // Reads one input report into `buffer`, waiting at most `timeout` (0: do not wait).
  // The byte count, 0 when no report came in time. Error: the library's text.
  [[nodiscard]] virtual base::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                                      std::chrono::milliseconds timeout) = 0;
};

// A library context: the device list taken when it was created, and opening. Devices
// are never opened exclusively, so other programs (and other contexts of this one)
// may hold the same interface. Thread-safe.
class HidContext {
 public:
  virtual ~HidContext() = default;
  [[nodiscard]] virtual const std::vector<HidDeviceInfo>& devices() const = 0;
  // Opens a listed or unlisted device by path. Error: the library's text.
  [[nodiscard]] virtual base::Result<std::unique_ptr<HidDevice>> open_path(std::string_view path) = 0;
};

// Where HID contexts come from. Thread-safe.
class HidHost {
 public:
  virtual ~HidHost() = default;
  // Initialises the library and lists the attached devices. Error: the library's text.
  [[nodiscard]] virtual base::Result<std::unique_ptr<HidContext>> create_context() = 0;
};

// The hidapi backend (hidraw on Linux). Process-wide; lives for the program.
[[nodiscard]] HidHost& hidapi_host();

// The system's device registry behind HID paths that name a registry entry (macOS
// paths "DevSrvsID:<id>"): the physical device's stable identifier. Thread-safe.
class HidRegistry {
 public:
  virtual ~HidRegistry() = default;
  // The entry's "PhysicalDeviceUniqueID" text; none when the entry is missing or the
  // property is absent or not a string.
  [[nodiscard]] virtual std::optional<std::string> physical_device_unique_id(std::uint64_t registry_entry_id) = 0;
};

// The product's registry on Linux: hidraw paths name no registry entry, so it knows none.
[[nodiscard]] HidRegistry& unavailable_hid_registry();

}  // namespace platform
