// The hidapi backend of the HID port (hidraw on Linux). The library's global state
// (initialisation, the last error of a failed open) is guarded by one process mutex;
// an open device is used by one thread at a time, as the port says.
#include <hidapi/hidapi.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <mutex>

#include "platform/hid.h"

namespace platform {
namespace {

std::mutex& library_mutex() {
  static std::mutex mu;
  return mu;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// wchar_t is UTF-32 on Linux.
std::string to_utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) append_utf8(out, static_cast<char32_t>(*text));
  return out;
}

std::optional<std::string> optional_text(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return to_utf8(text);
}

std::string library_error(hid_device* device, std::string_view fallback) {
  const wchar_t* text = hid_error(device);
  std::string message = to_utf8(text);
  if (message.empty()) message = std::string(fallback);
  return message;
}

HidBusType bus_type(hid_bus_type bus) {
  switch (bus) {
    case HID_API_BUS_USB: return HidBusType::Usb;
    case HID_API_BUS_BLUETOOTH: return HidBusType::Bluetooth;
    case HID_API_BUS_I2C: return HidBusType::I2c;
    case HID_API_BUS_SPI: return HidBusType::Spi;
    case HID_API_BUS_UNKNOWN: break;
  }
  return HidBusType::Unknown;
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) noexcept : device_(device) {}
  ~HidapiDevice() override { hid_close(device_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  base::Status write(std::span<const std::uint8_t> report) override {
    if (hid_write(device_, report.data(), report.size()) < 0) return base::fail(library_error(device_, "write failed"));
    return {};
  }

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), static_cast<int>(ms));
    if (n < 0) return base::fail(library_error(device_, "read failed"));
    return static_cast<std::size_t>(n);
  }

 private:
  hid_device* device_;
};

class HidapiContext final : public HidContext {
 public:
  explicit HidapiContext(std::vector<HidDeviceInfo> devices) : devices_(std::move(devices)) {}

  const std::vector<HidDeviceInfo>& devices() const override { return devices_; }

  base::Result<std::unique_ptr<HidDevice>> open_path(std::string_view path) override {
    const std::string zero_terminated(path);
    std::lock_guard lock(library_mutex());
    hid_device* device = hid_open_path(zero_terminated.c_str());
    if (device == nullptr) return base::fail(library_error(nullptr, "hid_open_path failed"));
    return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device));
  }

 private:
  std::vector<HidDeviceInfo> devices_;
};

class HidapiHost final : public HidHost {
 public:
  base::Result<std::unique_ptr<HidContext>> create_context() override {
    std::lock_guard lock(library_mutex());
    if (hid_init() != 0) return base::fail(library_error(nullptr, "hid_init failed"));
    // hidapi's exclusive-open switch exists only on macOS; hidraw never opens exclusively.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidDeviceInfo> devices;
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
      HidDeviceInfo info;
      info.path = d->path != nullptr ? d->path : "";
      info.vendor_id = d->vendor_id;
      info.product_id = d->product_id;
      info.serial_number = optional_text(d->serial_number);
      info.release_number = d->release_number;
      info.manufacturer = optional_text(d->manufacturer_string);
      info.product = optional_text(d->product_string);
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      info.interface_number = d->interface_number;
      info.bus_type = bus_type(d->bus_type);
      devices.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return std::unique_ptr<HidContext>(std::make_unique<HidapiContext>(std::move(devices)));
  }
};

}  // namespace

HidHost& hidapi_host() {
  static HidapiHost host;
  return host;
}

namespace {
class UnavailableHidRegistry final : public HidRegistry {
 public:
  std::optional<std::string> physical_device_unique_id(std::uint64_t) override { return std::nullopt; }
};
}  // namespace

HidRegistry& unavailable_hid_registry() {
  static UnavailableHidRegistry registry;
  return registry;
}

}  // namespace platform
