// The bridge's report datagrams on a loopback UDP socket.
#include "murmex_peer_tests/hook_reports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/codec.h"

namespace murmex_peer_tests {

using kivo_tovik_protocol::HookReport;

ReportListener::ReportListener() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "report socket: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

ReportListener::~ReportListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReportListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<HookReport> ReportListener::drain() const {
  std::vector<HookReport> out;
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return out;
    auto report = base::json::decode<HookReport>(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    EXPECT_TRUE(report.has_value()) << report.error();
    if (report) out.push_back(std::move(*report));
  }
}

}  // namespace murmex_peer_tests
