// Capped standard-input reads and the socket delivery of one envelope.
#include "kivo_hook_bridge/delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/json/codec.h"
#include "kivo_hook_bridge/log.h"
#include "kivo_tovik_protocol/frame.h"

namespace kivo_hook_bridge {

namespace {

using std::chrono::milliseconds;
using kivo_tovik_core::hooks::reporter::send_envelope_report;
using kivo_tovik_protocol::HookReportSource;

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

std::string errno_text(int error) { return std::strerror(error); }

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready, 0 timed out,
// -1 error (errno set).
int wait_ready(int fd, short events, Clock::TimePoint deadline, const Clock& clock) {
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    const auto slice = std::min(left, clock.poll_slice());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n > 0) return 1;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

enum class Step { kDone, kTimeout, kError };

struct StepResult {
  Step step = Step::kDone;
  std::string error;
};

StepResult write_all(int fd, const char* data, std::size_t size, Clock::TimePoint deadline, const Clock& clock) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {Step::kError, "failed to write whole buffer"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Step::kError, errno_text(errno)};
    const int ready = wait_ready(fd, POLLOUT, deadline, clock);
    if (ready == 0) return {Step::kTimeout, {}};
    if (ready < 0) return {Step::kError, errno_text(errno)};
  }
  return {};
}

StepResult read_exact(int fd, char* data, std::size_t size, Clock::TimePoint deadline, const Clock& clock) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {Step::kError, "failed to fill whole buffer"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Step::kError, errno_text(errno)};
    const int ready = wait_ready(fd, POLLIN, deadline, clock);
    if (ready == 0) return {Step::kTimeout, {}};
    if (ready < 0) return {Step::kError, errno_text(errno)};
  }
  return {};
}

// The socket file must be a socket owned by this user, and so must the peer: a socket
// another user bound in its place is never talked to.
bool socket_file_is_ours(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

bool peer_is_ours(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

enum class Connect { kConnected, kUnavailable, kTimeout };

Connect connect_socket(const std::filesystem::path& path, Fd& out, Clock::TimePoint deadline, const Clock& clock) {
  const std::string& text = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.size() >= sizeof(address.sun_path) || !socket_file_is_ours(path)) return Connect::kUnavailable;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Connect::kUnavailable;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A full backlog (EAGAIN) is a failed connect like any other; only a connect still
    // under way is waited for.
    if (errno != EINPROGRESS) return Connect::kUnavailable;
    const int ready = wait_ready(fd.get(), POLLOUT, deadline, clock);
    if (ready == 0) return Connect::kTimeout;
    int error = 0;
    socklen_t size = sizeof(error);
    if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Connect::kUnavailable;
    }
  }
  if (!peer_is_ours(fd.get())) return Connect::kUnavailable;
  out.reset(fd.release());
  return Connect::kConnected;
}

void log_transport(DeliveryOutcome outcome, bool expects, std::optional<std::uint64_t> connect_us,
                   std::optional<std::uint64_t> write_us, std::uint64_t delivery_us,
                   std::optional<std::uint64_t> wait_us, std::uint64_t total_us) {
  if (!log::enabled(log::kPerf, log::Level::kDebug)) return;
  std::string line = "stage=transport outcome=";
  line += outcome_text(outcome);
  line += " expects_response=";
  line += expects ? "true" : "false";
  line += " connect_us=" + std::to_string(connect_us.value_or(0));
  line += " write_us=" + std::to_string(write_us.value_or(0));
  line += " delivery_us=" + std::to_string(delivery_us);
  line += " response_wait_us=" + std::to_string(wait_us.value_or(0));
  line += " total_us=" + std::to_string(total_us);
  log::debug(log::kPerf, line);
}

const HookReportSource kBridge{HookReportSource::Kind::kBridge, {}};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

std::uint64_t micros_between(Clock::TimePoint from, Clock::TimePoint to) noexcept {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

std::string_view outcome_text(DeliveryOutcome outcome) noexcept {
  switch (outcome) {
    case DeliveryOutcome::kDaemonUnavailable: return "daemon_unavailable";
    case DeliveryOutcome::kDeliveryTimeout: return "delivery_timeout";
    case DeliveryOutcome::kDeliveryError: return "delivery_error";
    case DeliveryOutcome::kDelivered: return "delivered";
    case DeliveryOutcome::kResponseTimeout: return "response_timeout";
    case DeliveryOutcome::kResponseError: return "response_error";
    case DeliveryOutcome::kResponseReceived: return "response_received";
  }
  return "response_error";
}

base::Result<std::string> read_stdin(int fd) {
  std::string data;
  data.reserve(4096);
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      data.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    return base::fail(errno_text(errno));
  }
}

base::Result<std::optional<std::string>> read_stdin_capped(int fd, milliseconds cap, const Clock& clock) {
  const auto deadline = clock.now() + cap;
  std::string data;
  data.reserve(4096);
  std::array<char, 4096> chunk{};
  for (;;) {
    const int ready = wait_ready(fd, POLLIN, deadline, clock);
    if (ready == 0) return std::optional<std::string>();
    if (ready < 0) return base::fail(errno_text(errno));
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      data.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::optional<std::string>(std::move(data));
    if (errno == EINTR || errno == EAGAIN) continue;
    return base::fail(errno_text(errno));
  }
}

base::Result<std::optional<std::string>> read_hook_stdin(int fd, HookEventType event, const Clock& clock) {
  if (event == HookEventType::kPreToolUse || event == HookEventType::kPermissionRequest) {
    auto whole = read_stdin(fd);
    if (!whole) return base::fail(whole.error());
    return std::optional<std::string>(std::move(*whole));
  }
  auto read = read_stdin_capped(fd, milliseconds(100), clock);
  if (!read) return base::fail(read.error());
  if (!*read && log::enabled(log::kApp, log::Level::kDebug)) {
    log::debug(log::kApp, "timed out reading stdin for non-blocking hook " +
                              std::string(kivo_tovik_protocol::hook::event_type_name(event)));
  }
  return std::move(*read);
}

DeliveryResult send_to_daemon_with_options(const std::filesystem::path& socket_path, const BridgeEnvelope& envelope,
                                           const DeliveryOptions& options, const Clock& clock,
                                           const std::optional<HookUdpReporter>& reporter, DeliveryOutcome* outcome_out) {
  const auto start = clock.now();
  const auto delivery_deadline = start + options.connect_write_timeout;
  auto finish = [&](DeliveryOutcome outcome) {
    if (outcome_out) *outcome_out = outcome;
  };

  Fd fd;
  std::optional<std::uint64_t> connect_us;
  std::optional<std::uint64_t> write_us;
  std::optional<DeliveryOutcome> early;
  std::string failure;

  const Connect connected = connect_socket(socket_path, fd, delivery_deadline, clock);
  const auto connected_at = clock.now();
  if (connected == Connect::kTimeout) {
    early = DeliveryOutcome::kDeliveryTimeout;
  } else if (connected == Connect::kUnavailable) {
    connect_us = micros_between(start, connected_at);
    early = DeliveryOutcome::kDaemonUnavailable;
  } else {
    std::string payload;
    try {
      payload = base::json::encode(envelope);
    } catch (const std::exception& e) {
      failure = std::string("serialize: ") + e.what();
      early = DeliveryOutcome::kDeliveryError;
    }
    if (!early) {
      const auto length = kivo_tovik_protocol::hook::frame_length_bytes(static_cast<std::uint32_t>(payload.size()));
      StepResult r = write_all(fd.get(), reinterpret_cast<const char*>(length.data()), length.size(),
                               delivery_deadline, clock);
      const char* prefix = "write len: ";
      if (r.step == Step::kDone) {
        r = write_all(fd.get(), payload.data(), payload.size(), delivery_deadline, clock);
        prefix = "write payload: ";
      }
      if (r.step == Step::kTimeout) {
        early = DeliveryOutcome::kDeliveryTimeout;
      } else if (r.step == Step::kError) {
        failure = prefix + r.error;
        early = DeliveryOutcome::kDeliveryError;
      } else {
        connect_us = micros_between(start, connected_at);
        write_us = micros_between(connected_at, clock.now());
        if (!envelope.expects_response) early = DeliveryOutcome::kDelivered;
      }
    }
  }
  const auto delivered_at = clock.now();
  const std::uint64_t delivery_us = micros_between(start, delivered_at);

  if (early) {
    send_envelope_report(reporter, kBridge, "bridge.delivery_result", envelope, outcome_text(*early),
                         std::chrono::microseconds(delivery_us));
    const bool expects = *early == DeliveryOutcome::kDelivered ? false : envelope.expects_response;
    log_transport(*early, expects, connect_us, write_us, delivery_us, std::nullopt, micros_between(start, clock.now()));
    fd.reset();
    finish(*early);
    if (*early == DeliveryOutcome::kDeliveryError) return base::fail(failure);
    return std::optional<BridgeResponse>();
  }

  const auto wait_start = clock.now();
  const auto response_deadline = wait_start + options.response_timeout;
  DeliveryOutcome outcome = DeliveryOutcome::kResponseReceived;
  std::optional<BridgeResponse> answer;
  std::array<std::byte, 4> length_bytes{};
  StepResult r = read_exact(fd.get(), reinterpret_cast<char*>(length_bytes.data()), 4, response_deadline, clock);
  if (r.step == Step::kError) failure = "read resp len: " + r.error;
  std::string payload;
  if (r.step == Step::kDone) {
    const std::uint32_t length = kivo_tovik_protocol::hook::frame_length(length_bytes);
    if (length > kivo_tovik_protocol::hook::kMaxEnvelopeBytes) {
      r = {Step::kError, {}};
      failure = "read resp: answer too large: " + std::to_string(length) + " bytes";
    } else {
      payload.resize(length);
      r = read_exact(fd.get(), payload.data(), length, response_deadline, clock);
      if (r.step == Step::kError) failure = "read resp: " + r.error;
    }
  }
  if (r.step == Step::kDone) {
    auto decoded = base::json::decode<BridgeResponse>(payload);
    if (decoded) {
      answer = std::move(*decoded);
    } else {
      r.step = Step::kError;
      failure = "parse resp: " + decoded.error();
    }
  }
  if (r.step == Step::kTimeout) outcome = DeliveryOutcome::kResponseTimeout;
  if (r.step == Step::kError) outcome = DeliveryOutcome::kResponseError;
  const std::uint64_t wait_us = micros_between(wait_start, clock.now());
  send_envelope_report(reporter, kBridge, "bridge.response_result", envelope, outcome_text(outcome),
                       std::chrono::microseconds(wait_us));
  log_transport(outcome, true, connect_us, write_us, delivery_us, wait_us, micros_between(start, clock.now()));
  fd.reset();
  finish(outcome);
  if (outcome == DeliveryOutcome::kResponseError) return base::fail(failure);
  return answer;
}

}  // namespace kivo_hook_bridge
