// The hook bridge's diagnostic reports (KIVO_TOVIK_HOOK_REPORT=udp), received on a UDP
// port of the loopback, so that a peer test sees every hook the agent ran and how it
// ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo_tovik_protocol/hook.h"

namespace murmex_peer_tests {

// Binds a free loopback UDP port (a failure fails the current test). Not thread-safe.
class ReportListener {
 public:
  ReportListener();
  ~ReportListener();
  ReportListener(const ReportListener&) = delete;
  ReportListener& operator=(const ReportListener&) = delete;

  // The value of KIVO_TOVIK_HOOK_REPORT_ADDR: "127.0.0.1:<port>".
  [[nodiscard]] std::string address() const;

  // Every report received so far, without waiting; one our record refuses fails the
  // current test.
  [[nodiscard]] std::vector<kivo_tovik_protocol::HookReport> drain() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace murmex_peer_tests
