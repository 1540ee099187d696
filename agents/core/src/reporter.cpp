// The UDP diagnostic reporter: switch, address parsing and the one-datagram send.
#include "kivo_tovik_core/hooks/reporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace kivo_tovik_core::hooks::reporter {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HookUdpReporter> HookUdpReporter::parse(std::string_view address) {
  HookUdpReporter r;
  std::string host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
    r.ipv6_ = true;
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  const auto parsed_port = parse_port(port);
  if (!parsed_port) return std::nullopt;
  r.port_ = *parsed_port;
  if (inet_pton(r.ipv6_ ? AF_INET6 : AF_INET, host.c_str(), r.address_) != 1) return std::nullopt;
  return r;
}

bool hook_report_enabled_value(std::string_view value) {
  const std::string v = base::text::to_ascii_lower(base::text::trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "udp" || v == "true";
}

std::optional<HookUdpReporter> HookUdpReporter::from_env(const base::EnvLookup& env) {
  const auto enabled = env(kReportSwitchEnv);
  if (!enabled || !base::text::is_valid_utf8(*enabled) || !hook_report_enabled_value(*enabled)) return std::nullopt;
  const auto address = env(kReportAddrEnv);
  if (address && base::text::is_valid_utf8(*address)) return parse(*address);
  return parse(kDefaultReportAddr);
}

void HookUdpReporter::send(const HookReport& report) const {
  const std::string payload = base::json::encode(report);
  const int family = ipv6_ ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage local{};
  sockaddr_storage target{};
  socklen_t length = 0;
  if (ipv6_) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    l->sin6_family = AF_INET6;
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(port_);
    std::memcpy(&t->sin6_addr, address_, 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    t->sin_port = htons(port_);
    std::memcpy(&t->sin_addr, address_, 4);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) == 0) {
    (void)::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                   length);
  }
  ::close(fd);
}

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

HookReport envelope_report(const HookReportSource& source, std::string_view stage, const BridgeEnvelope& envelope,
                           std::optional<std::string_view> outcome,
                           std::optional<std::chrono::microseconds> duration) {
  HookReport report = HookReport::make(source, std::string(stage));
  report.envelope_id = envelope.id;
  report.provider = envelope.provider;
  report.session_id = envelope.session_id;
  report.event_type = envelope.event_type;
  report.expects_response = envelope.expects_response;
  report.tool_name = envelope.tool_name;
  if (outcome) report.outcome = std::string(*outcome);
  if (duration) report.duration_us = static_cast<std::uint64_t>(duration->count() < 0 ? 0 : duration->count());
  report.timestamp_unix_ms = now_unix_ms();
  report.process_id = static_cast<std::uint32_t>(::getpid());
  return report;
}

void send_envelope_report(const std::optional<HookUdpReporter>& reporter, const HookReportSource& source,
                          std::string_view stage, const BridgeEnvelope& envelope,
                          std::optional<std::string_view> outcome,
                          std::optional<std::chrono::microseconds> duration) {
  if (!reporter) return;
  reporter->send(envelope_report(source, stage, envelope, outcome, duration));
}

}  // namespace kivo_tovik_core::hooks::reporter
