// Standard input under a time cap, and the delivery of one envelope to the hook
// daemon's socket with the answer wait. Single-threaded: poll(2) with deadlines on
// non-blocking sockets; no runtime, no helper threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kivo_tovik_core/hooks/reporter.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_hook_bridge {

using kivo_tovik_core::hooks::reporter::HookUdpReporter;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::BridgeResponse;
using kivo_tovik_protocol::HookEventType;

// The time source of every wait here. The steady clock in the product; tests give a
// clock that jumps so that time-outs happen without waiting.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // The longest single poll(2) wait; the deadline is checked against now() after each.
  [[nodiscard]] virtual std::chrono::milliseconds poll_slice() const { return std::chrono::milliseconds(1000); }
};

[[nodiscard]] const Clock& steady_clock();

// Whole microseconds between two instants (0 when `to` lies before `from`).
[[nodiscard]] std::uint64_t micros_between(Clock::TimePoint from, Clock::TimePoint to) noexcept;

// Reads `fd` to its end; the read error's text on failure.
[[nodiscard]] base::Result<std::string> read_stdin(int fd);
// Reads `fd` to its end unless `cap` passes first: then none (the bytes read are dropped).
[[nodiscard]] base::Result<std::optional<std::string>> read_stdin_capped(int fd, std::chrono::milliseconds cap,
                                                                         const Clock& clock);
// The run's read: no cap for the two approval events, 100 ms for all others (none when the
// cap passes, with the time-out line logged: such an event is not delivered).
[[nodiscard]] base::Result<std::optional<std::string>> read_hook_stdin(int fd, HookEventType event,
                                                                       const Clock& clock);

struct DeliveryOptions {
  std::chrono::milliseconds connect_write_timeout{100};
  std::chrono::milliseconds response_timeout{120'000};
};

enum class DeliveryOutcome : std::uint8_t {
  kDaemonUnavailable, kDeliveryTimeout, kDeliveryError, kDelivered,
  kResponseTimeout, kResponseError, kResponseReceived,
};
// "daemon_unavailable", "delivery_timeout", ... as reports and timing lines print them.
[[nodiscard]] std::string_view outcome_text(DeliveryOutcome outcome) noexcept;

// None: no answer (every outcome but response_received and the two failures).
using DeliveryResult = base::Result<std::optional<BridgeResponse>>;

// Connects (only to a socket file owned by this user whose peer is this user; anything
// else counts as no application running), writes one frame within the connect-and-write
// bound and, when the envelope expects one, reads one answer frame within the answer
// bound. Failures: "serialize: ", "write len: ", "write payload: ", "read resp len: ",
// "read resp: ", "parse resp: " followed by the cause. `outcome`, when given, receives
// the outcome. Sends the two delivery reports when `reporter` is set.
[[nodiscard]] DeliveryResult send_to_daemon_with_options(const std::filesystem::path& socket_path,
                                                         const BridgeEnvelope& envelope,
                                                         const DeliveryOptions& options, const Clock& clock,
                                                         const std::optional<HookUdpReporter>& reporter,
                                                         DeliveryOutcome* outcome = nullptr);

}  // namespace kivo_hook_bridge
