// The ZMK Studio RPC client over a USB CDC serial port, and the two device listings the
// ZMK and Android-TV drivers build on (HID devices, serial ports). Every call blocks
// and answers a value or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runtime/clock.h"
#include "platform/hid.h"
#include "platform/serial_port.h"
#include "zmk/behaviors.pb.h"
#include "zmk/core.pb.h"
#include "zmk/keymap.pb.h"
#include "zmk/studio.pb.h"

namespace murmex_keyboard::zmk_studio {

// One HID top-level collection as the HID library lists it.
struct KeyboardHidDevice {
  std::string transport{};  // "unknown", "usb", "bluetooth", "i2c", "spi"
  std::string path{};       // invalid UTF-8 replaced
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};
  std::optional<std::string> serial_number{};
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  friend bool operator==(const KeyboardHidDevice&, const KeyboardHidDevice&) = default;
};

// One serial port; the USB fields only for USB ports.
struct KeyboardSerialPort {
  std::string port_name{};
  std::optional<std::string> serial_number{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};
  std::optional<std::uint16_t> vendor_id{};
  std::optional<std::uint16_t> product_id{};
  friend bool operator==(const KeyboardSerialPort&, const KeyboardSerialPort&) = default;
};

[[nodiscard]] std::string_view hid_bus_name(platform::HidBusType bus) noexcept;
// Every collection, in the library's order. Error: "open HID API: " + cause.
[[nodiscard]] base::Result<std::vector<KeyboardHidDevice>> list_hid_devices(platform::HidHost& host);
// Error: "list serial ports: " + cause.
[[nodiscard]] base::Result<std::vector<KeyboardSerialPort>> list_serial_ports(platform::serial::SerialPorts& ports);

struct StudioBinding {
  std::size_t position = 0;
  std::int32_t behavior_id = 0;
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;
  friend bool operator==(const StudioBinding&, const StudioBinding&) = default;
};

struct StudioLayer {
  std::uint32_t id = 0;
  std::string name{};
  std::vector<StudioBinding> bindings{};  // positions 0, 1, 2 ... in the keyboard's order
  friend bool operator==(const StudioLayer&, const StudioLayer&) = default;
};

struct StudioKeymap {
  std::vector<StudioLayer> layers{};
  std::vector<StudioBinding> bindings{};  // the first layer's bindings; empty without layers
};

// Success, or the keyboard's save error code.
using SaveChangesResult = std::expected<void, std::int32_t>;

// A client of one open port: one thread at a time; the port (and its exclusive lock)
// is released with the client. Request identifiers start at 0 for every client.
class StudioRpcClient {
 public:
  static constexpr std::uint32_t kBaudRate = 12500;
  static constexpr std::chrono::milliseconds kReadTimeout{120};
  static constexpr std::chrono::seconds kResponseTimeout{2};
  static constexpr std::size_t kReadChunk = 64;

  // Opens `path` at 12500 baud, raw 8N1, exclusively, DTR untouched. A busy port gives
  // the long message naming the programs that may hold it.
  [[nodiscard]] static base::Result<StudioRpcClient> open_port(platform::serial::SerialPorts& ports,
                                                               base::rt::Clock& clock, std::string_view path);
  // The first USB port with both identifiers.
  [[nodiscard]] static base::Result<StudioRpcClient> open_usb(platform::serial::SerialPorts& ports,
                                                              base::rt::Clock& clock, std::uint16_t vendor_id,
                                                              std::uint16_t product_id);

  StudioRpcClient(StudioRpcClient&&) noexcept = default;
  StudioRpcClient& operator=(StudioRpcClient&&) noexcept = default;
  ~StudioRpcClient();

  // Sends `request` (its request_id set here) and waits up to 2 s for the response with
  // that identifier; notifications and responses for other identifiers are skipped.
  [[nodiscard]] base::Result<::zmk::studio::RequestResponse> call(::zmk::studio::Request request);

  [[nodiscard]] base::Result<::zmk::core::GetDeviceInfoResponse> get_device_info();
  [[nodiscard]] base::Result<StudioKeymap> get_keymap();
  [[nodiscard]] base::Status set_layer_binding(std::uint32_t layer_id, std::int32_t key_position,
                                               std::int32_t behavior_id, std::uint32_t param1, std::uint32_t param2);
  [[nodiscard]] base::Result<SaveChangesResult> save_changes();
  // Drops the binding changes not yet saved: the keyboard goes back to its saved keymap.
  [[nodiscard]] base::Status discard_changes();
  [[nodiscard]] base::Result<std::vector<std::uint32_t>> list_behavior_ids();
  [[nodiscard]] base::Result<::zmk::behaviors::GetBehaviorDetailsResponse> get_behavior_details(
      std::uint32_t behavior_id);

 private:
  StudioRpcClient(std::unique_ptr<platform::serial::SerialPort> port, base::rt::Clock& clock) noexcept
      : port_(std::move(port)), clock_(&clock) {}

  std::unique_ptr<platform::serial::SerialPort> port_;
  base::rt::Clock* clock_;
  std::uint32_t next_request_id_ = 0;
};

// The expected subsystem's response; a meta answer gives "ZMK Studio meta response: "
// and any other subsystem "unexpected ZMK Studio subsystem response: ", each with a
// debug rendering.
[[nodiscard]] base::Result<::zmk::core::Response> expect_core_response(const ::zmk::studio::RequestResponse& response);
[[nodiscard]] base::Result<::zmk::keymap::Response> expect_keymap_response(
    const ::zmk::studio::RequestResponse& response);
[[nodiscard]] base::Result<::zmk::behaviors::Response> expect_behavior_response(
    const ::zmk::studio::RequestResponse& response);

}  // namespace murmex_keyboard::zmk_studio
