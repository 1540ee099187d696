// The Linux serial-port backend: sysfs listing, termios2 set-up (any speed), TIOCEXCL,
// poll-timed reads and a bounded wait for the output to drain.
#include "platform/serial_port.h"

// termios2 lives in the kernel's headers, which clash with glibc's <termios.h> and
// <sys/ioctl.h>; ioctl is declared by hand instead.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace platform::serial {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return std::system_category().message(error); }

std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::uint16_t> read_hex16(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : *text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

// The USB device above `device` (the first directory up to `root` with idVendor and idProduct).
std::optional<UsbPortInfo> usb_identity(fs::path device, const fs::path& root) {
  for (int depth = 0; depth < 16 && !device.empty(); ++depth) {
    const auto vid = read_hex16(device / "idVendor");
    const auto pid = read_hex16(device / "idProduct");
    if (vid && pid) {
      return UsbPortInfo{.vendor_id = *vid,
                         .product_id = *pid,
                         .serial_number = read_attribute(device / "serial"),
                         .manufacturer = read_attribute(device / "manufacturer"),
                         .product = read_attribute(device / "product")};
    }
    if (device == root || device == device.parent_path()) break;
    device = device.parent_path();
  }
  return std::nullopt;
}

class LinuxSerialPort final : public SerialPort {
 public:
  LinuxSerialPort(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  ~LinuxSerialPort() override { ::close(fd_); }
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

  base::Status write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::fail(os_text(errno));
      // The output queue is full: wait for room, at most a second at a time.
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&p, 1, 1000);
      if (ready == 0) return base::fail("write timed out");
      if (ready < 0 && errno != EINTR) return base::fail(os_text(errno));
      if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLOUT) == 0) return base::fail("port hung up");
    }
    return {};
  }

  // Not tcdrain, which waits without a limit for a device that stopped draining.
  base::Status flush(std::chrono::milliseconds limit) override { return wait_until_sent(fd_, limit); }

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) return std::size_t{0};
    if (ready < 0) {
      if (errno == EINTR) return std::size_t{0};
      return base::fail(os_text(errno));
    }
    if ((p.revents & POLLIN) == 0) return base::fail("port hung up");
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::fail("port hung up");
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return base::fail(os_text(errno));
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

base::Status wait_until_sent(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0) return base::fail(os_text(errno));
    if (queued <= 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(std::to_string(queued) + " byte(s) still unsent after " + std::to_string(limit.count()) + " ms");
    }
    ::poll(nullptr, 0, 2);
  }
}

namespace {

class LinuxSerialPorts final : public SerialPorts {
 public:
  LinuxSerialPorts(fs::path sysfs_root, fs::path dev_root)
      : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {}

  base::Result<std::vector<SerialPortInfo>> available_ports() override {
    const fs::path classes = sysfs_root_ / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(classes, ec);
    if (ec) return base::fail(classes.string() + ": " + ec.message());
    std::vector<SerialPortInfo> ports;
    for (const auto& entry : it) {
      const fs::path link = entry.path() / "device";
      if (!fs::exists(link, ec)) continue;  // a virtual terminal, not a port
      const fs::path device = fs::canonical(link, ec);
      if (ec) continue;
      const fs::path root = fs::canonical(sysfs_root_, ec);
      ports.push_back(SerialPortInfo{.port_name = (dev_root_ / entry.path().filename()).string(),
                                     .usb = usb_identity(device, root)});
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.port_name < b.port_name; });
    return ports;
  }

  std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(std::string_view path,
                                                                    const SerialSettings& settings) override {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SerialOpenError{errno, os_text(errno)});
    const auto fail = [fd](int error) {
      ::close(fd);
      return std::unexpected(SerialOpenError{error, os_text(error)});
    };
    if (settings.exclusive && ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return fail(errno);
    // Raw mode (as cfmakeraw), 8N1, no flow control, receiver on, modem status ignored.
    // The modem-control lines are not touched.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = settings.baud_rate;
    tio.c_ospeed = settings.baud_rate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) return fail(errno);
    return std::make_unique<LinuxSerialPort>(fd, settings.read_timeout);
  }

 private:
  fs::path sysfs_root_;
  fs::path dev_root_;
};

}  // namespace

std::unique_ptr<SerialPorts> make_linux_serial_ports(std::filesystem::path sysfs_root,
                                                     std::filesystem::path dev_root) {
  return std::make_unique<LinuxSerialPorts>(std::move(sysfs_root), std::move(dev_root));
}

SerialPorts& linux_serial_ports() {
  static const std::unique_ptr<SerialPorts> ports = make_linux_serial_ports();
  return *ports;
}

}  // namespace platform::serial
