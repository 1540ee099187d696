// Hook diagnostic reports: one UDP datagram of compact JSON per step in an envelope's
// life. Off unless the user switches them on; fire-and-forget, never failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::reporter {

using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::HookReport;
using kivo_tovik_protocol::HookReportSource;

inline constexpr std::string_view kReportSwitchEnv = "KIVO_TOVIK_HOOK_REPORT";
inline constexpr std::string_view kReportAddrEnv = "KIVO_TOVIK_HOOK_REPORT_ADDR";
inline constexpr std::string_view kDefaultReportAddr = "127.0.0.1:37641";

// The target of the reports: a numeric IPv4 or IPv6 address with port. A small
// copyable value; send() may be called from any thread at once.
class HookUdpReporter {
 public:
  // "a.b.c.d:port" or "[v6]:port"; host names are refused.
  [[nodiscard]] static std::optional<HookUdpReporter> parse(std::string_view address);

  // On only when KIVO_TOVIK_HOOK_REPORT is, trimmed and lower-cased, "1", "on", "yes",
  // "udp" or "true"; then aimed at KIVO_TOVIK_HOOK_REPORT_ADDR or 127.0.0.1:37641
  // (none when that does not parse).
  [[nodiscard]] static std::optional<HookUdpReporter> from_env(const base::EnvLookup& env);

  [[nodiscard]] bool is_ipv6() const noexcept { return ipv6_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  // Sends the report as one datagram from a fresh non-blocking socket bound to the
  // wildcard address of the target's family; every failure is ignored.
  void send(const HookReport& report) const;

 private:
  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  unsigned char address_[16] = {};
};

// The switch value's rule: trimmed, ASCII lower-cased, one of the five words.
[[nodiscard]] bool hook_report_enabled_value(std::string_view value);

// Milliseconds since 1970-01-01 UTC, 0 before that.
[[nodiscard]] std::uint64_t now_unix_ms();

// The report of one step of `envelope`; nothing at all without a reporter.
void send_envelope_report(const std::optional<HookUdpReporter>& reporter, const HookReportSource& source,
                          std::string_view stage, const BridgeEnvelope& envelope,
                          std::optional<std::string_view> outcome = std::nullopt,
                          std::optional<std::chrono::microseconds> duration = std::nullopt);

// The report built by send_envelope_report (timestamp and process id filled in).
[[nodiscard]] HookReport envelope_report(const HookReportSource& source, std::string_view stage,
                                         const BridgeEnvelope& envelope, std::optional<std::string_view> outcome,
                                         std::optional<std::chrono::microseconds> duration);

}  // namespace kivo_tovik_core::hooks::reporter
