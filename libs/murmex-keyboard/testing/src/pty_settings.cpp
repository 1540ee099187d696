// Reads a pseudo-terminal's settings through termios2 (kept apart from <termios.h>).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace murmex_keyboard::testing {

std::string pty_termios2_refusal() {
  const int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return "/dev/ptmx: " + std::system_category().message(errno);
  std::string refused;
  termios2 tio{};
  if (ioctl(master, TCGETS2, &tio) != 0) {
    refused = "TCGETS2 on a pseudo-terminal: " + std::system_category().message(errno);
  } else if (ioctl(master, TCSETS2, &tio) != 0) {  // the settings it holds, unchanged
    refused = "TCSETS2 on a pseudo-terminal: " + std::system_category().message(errno);
  }
  ::close(master);
  return refused;
}

std::string check_pty_settings(int master, std::uint32_t baud) {
  termios2 tio{};
  if (ioctl(master, TCGETS2, &tio) != 0) return "TCGETS2 failed";
  std::string out;
  if (tio.c_ospeed != baud || tio.c_ispeed != baud) {
    out += "speed " + std::to_string(tio.c_ospeed) + "/" + std::to_string(tio.c_ispeed) + "; ";
  }
  if ((tio.c_cflag & CSIZE) != CS8) out += "not 8 data bits; ";
  if ((tio.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0) out += "parity, 2 stop bits or RTS/CTS; ";
  if ((tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) != 0) out += "not raw (lflag); ";
  if ((tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP)) != 0) out += "not raw (iflag); ";
  if ((tio.c_oflag & OPOST) != 0) out += "output processing on; ";
  return out;
}

}  // namespace murmex_keyboard::testing
