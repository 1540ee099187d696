// Serial ports: listing the ports of the machine (with the USB identity of USB ports)
// and opening one in raw 8N1 mode at a given speed, for exclusive use, with timed
// reads. The shape follows the serial-port libraries: a port is a byte stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::serial {

// The USB side of a port whose device is a USB interface.
struct UsbPortInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> product{};
  friend bool operator==(const UsbPortInfo&, const UsbPortInfo&) = default;
};

struct SerialPortInfo {
  std::string port_name{};           // the device path ("/dev/ttyACM0")
  std::optional<UsbPortInfo> usb{};  // present for USB ports only
  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

// How a port is opened: raw bytes, 8 data bits, no parity, 1 stop bit, no flow control;
// the modem lines (DTR, RTS) are left as they are.
struct SerialSettings {
  std::uint32_t baud_rate = 9600;
  std::chrono::milliseconds read_timeout{100};
  bool exclusive = true;  // lock the port against further openers (root passes the lock)
};

// Why an open failed: the operating system's error number (0 when none) and its text.
struct SerialOpenError {
  int os_error = 0;
  std::string description{};
};

// One open port; closed (and its lock released) when destroyed. One thread at a time.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes every byte (waiting while the output is full). Error: the system's text.
  [[nodiscard]] virtual base::Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Waits until the written bytes have left the port, at most `limit`: a device that
  // stops taking bytes fails the flush instead of holding the port.
  [[nodiscard]] virtual base::Status flush(std::chrono::milliseconds limit) = 0;
  // Reads what arrives within the read time-out, at most buffer.size() bytes; 0 when
  // nothing came in time. Error: the system's text (a hung-up peer is "port hung up").
  [[nodiscard]] virtual base::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // The ports in name order. Error: the system's text.
  [[nodiscard]] virtual base::Result<std::vector<SerialPortInfo>> available_ports() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(
      std::string_view path, const SerialSettings& settings) = 0;
};

// The Linux backend: the listing reads `sysfs_root`/class/tty (entries backed by a
// device; a USB port takes its identity from the USB device above its interface) and
// names ports `dev_root`/<name>; opening uses termios2 (any speed), TIOCEXCL and poll.
[[nodiscard]] std::unique_ptr<SerialPorts> make_linux_serial_ports(std::filesystem::path sysfs_root = "/sys",
                                                                   std::filesystem::path dev_root = "/dev");
// Waits until nothing written to `fd` is still queued for sending (TIOCOUTQ, polled),
// at most `limit`. Error: the system's text, or how many bytes were still queued.
[[nodiscard]] base::Status wait_until_sent(int fd, std::chrono::milliseconds limit);

// The process-wide Linux backend over /sys and /dev.
[[nodiscard]] SerialPorts& linux_serial_ports();

}  // namespace platform::serial
