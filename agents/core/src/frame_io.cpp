// Blocking frame reads and writes on a socket descriptor.
#include "kivo_tovik_core/hooks/frame_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kivo_tovik_protocol/frame.h"

namespace kivo_tovik_core::hooks::frame_io {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

base::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Status read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    if (n == 0) return base::fail(std::string("unexpected end of file"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<int> connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return base::fail("connect hook socket", "path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("connect hook socket", errno_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail("connect hook socket", errno_text(error));
  }
  return fd;
}

base::Status write_frame(int fd, std::string_view payload) {
  const auto length = kivo_tovik_protocol::hook::frame_length_bytes(static_cast<std::uint32_t>(payload.size()));
  if (auto s = write_all(fd, reinterpret_cast<const char*>(length.data()), length.size()); !s) {
    return base::fail("write len", s.error());
  }
  if (auto s = write_all(fd, payload.data(), payload.size()); !s) return base::fail("write payload", s.error());
  return {};
}

base::Result<std::string> read_frame(int fd, std::uint32_t max_length) {
  std::array<std::byte, 4> length_bytes{};
  if (auto s = read_all(fd, reinterpret_cast<char*>(length_bytes.data()), 4); !s) {
    return base::fail("read len", s.error());
  }
  const std::uint32_t length = kivo_tovik_protocol::hook::frame_length(length_bytes);
  if (length > max_length) return base::fail("frame too large: " + std::to_string(length));
  std::string payload(length, '\0');
  if (auto s = read_all(fd, payload.data(), length); !s) return base::fail("read payload", s.error());
  return payload;
}

}  // namespace kivo_tovik_core::hooks::frame_io
