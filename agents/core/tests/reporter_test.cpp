// The report switch (off unless switched on), address parsing and real datagrams on a
// loopback UDP socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kivo_tovik_core/hooks/reporter.h"

namespace {

using namespace kivo_tovik_core::hooks::reporter;

TEST(HookReporter, OffUnlessSwitchedOn) {
  EXPECT_FALSE(HookUdpReporter::from_env(base::map_env({})).has_value());
  for (const char* on : {" TRUE ", "Yes", "1", "udp", "on"}) {
    SCOPED_TRACE(on);
    auto r = HookUdpReporter::from_env(base::map_env({{"KIVO_TOVIK_HOOK_REPORT", on}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->port(), 37641);
  }
  for (const char* off : {"0", "off", "no", ""}) {
    EXPECT_FALSE(HookUdpReporter::from_env(base::map_env({{"KIVO_TOVIK_HOOK_REPORT", off}})).has_value()) << off;
  }
  EXPECT_FALSE(HookUdpReporter::from_env(
                   base::map_env({{"KIVO_TOVIK_HOOK_REPORT", "1"}, {"KIVO_TOVIK_HOOK_REPORT_ADDR", "localhost:9000"}}))
                   .has_value());
  auto v6 = HookUdpReporter::from_env(
      base::map_env({{"KIVO_TOVIK_HOOK_REPORT", "1"}, {"KIVO_TOVIK_HOOK_REPORT_ADDR", "[::1]:9000"}}));
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->is_ipv6());
  EXPECT_FALSE(HookUdpReporter::parse(" 127.0.0.1:9").has_value());
  EXPECT_FALSE(HookUdpReporter::parse("127.0.0.1:65536").has_value());
}

TEST(HookReporter, SendsOneDatagramPerReport) {
  const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  timeval limit{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  auto reporter = HookUdpReporter::parse("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_TRUE(reporter.has_value());
  BridgeEnvelope envelope;
  envelope.session_id = "s";
  const HookReportSource daemon{HookReportSource::Kind::kDaemon, {}};
  send_envelope_report(reporter, daemon, "daemon.envelope_received", envelope, "ok", std::chrono::microseconds(1500));
  send_envelope_report(std::nullopt, daemon, "never.sent", envelope);

  char buffer[2048];
  const ssize_t n = ::recv(listener, buffer, sizeof(buffer), 0);
  ASSERT_GT(n, 0);
  auto value = base::json::parse(std::string_view(buffer, static_cast<std::size_t>(n)));
  ASSERT_TRUE(value.has_value());
  auto it = value->begin();
  EXPECT_EQ(it.key(), "schema");
  EXPECT_EQ((++it).key(), "source");
  EXPECT_EQ((++it).key(), "stage");
  EXPECT_EQ((*value)["stage"], "daemon.envelope_received");
  EXPECT_EQ((*value)["duration_us"], 1500);
  EXPECT_FALSE(value->contains("tool_name"));
  EXPECT_TRUE(value->contains("timestamp_unix_ms"));
  EXPECT_EQ((*value)["process_id"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_LT(::recv(listener, buffer, sizeof(buffer), MSG_DONTWAIT), 0);  // nothing without a reporter
  ::close(listener);
}

}  // namespace
