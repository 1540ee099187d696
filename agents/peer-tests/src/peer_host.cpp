// The peer tests' hook host: the daemon, the recording relay in front of it and the
// approval answers.
#include "murmex_peer_tests/peer_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "kivo_tovik_core/hooks/agent_process.h"
#include "kivo_tovik_core/hooks/frame_io.h"
#include "kivo_tovik_protocol/frame.h"

namespace murmex_peer_tests {

namespace {

namespace frame_io = kivo_tovik_core::hooks::frame_io;
namespace hooks = kivo_tovik_core::hooks;

// Longer than any approval a case leaves waiting; shorter than a test's time-out.
constexpr int kAnswerWaitSeconds = 100;

std::string executable_of(std::uint32_t pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

void set_receive_timeout(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

base::Result<int> listen_unix(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return base::fail("listen", "path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("listen", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail("listen " + text, std::strerror(error));
  }
  return fd;
}

}  // namespace

PeerHost::PeerHost(std::filesystem::path home, AnswerRule rule) : home_(std::move(home)), rule_(std::move(rule)) {}

base::Result<std::unique_ptr<PeerHost>> PeerHost::start(const std::filesystem::path& home, AnswerRule rule) {
  std::unique_ptr<PeerHost> host(new PeerHost(home, std::move(rule)));
  if (auto started = host->start_all(); !started) return std::unexpected(std::move(started.error()));
  return host;
}

base::Status PeerHost::start_all() {
  if (base::log::level() < base::log::Level::warn) base::log::set_level(base::log::Level::warn);
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  runtime_ = std::make_unique<base::rt::Runtime>(options);

  const std::filesystem::path bridge_socket = hooks::default_socket_path(home_);
  daemon_socket_ = bridge_socket.parent_path() / "daemon.sock";
  hooks::DaemonConfig config;
  config.socket_path = daemon_socket_;
  config.home = home_;
  config.env = base::map_env({});
  auto daemon = hooks::HookDaemon::start(*runtime_, std::move(config));
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  daemon_ = std::move(*daemon);

  auto listener = listen_unix(bridge_socket);
  if (!listener) return std::unexpected(std::move(listener.error()));
  listener_ = *listener;
  events_thread_ = std::thread([this] { event_loop(); });
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

PeerHost::~PeerHost() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  {
    std::lock_guard lock(mu_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (std::thread& relay : relays) relay.join();
  if (events_thread_.joinable()) events_thread_.join();
  daemon_.reset();
  runtime_.reset();
}

void PeerHost::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.push_back(client);
    relays_.emplace_back([this, client, number = accepted_++] { relay(client, number); });
  }
}

void PeerHost::relay(int client, std::uint64_t accepted) {
  Exchange exchange;
  exchange.accepted = accepted;
  set_receive_timeout(client, 10);
  auto envelope = frame_io::read_frame(client, kivo_tovik_protocol::hook::kMaxEnvelopeBytes);
  if (envelope) {
    exchange.envelope = *envelope;
    if (auto parsed = kivo_tovik_protocol::hook::parse_envelope(*envelope); parsed && parsed->terminal_context.process_id) {
      const std::uint32_t agent = *parsed->terminal_context.process_id;
      exchange.agent_executable = executable_of(agent);
      if (const auto status = hooks::session::process_status(agent)) {
        exchange.agent_parent_executable = executable_of(status->parent);
      }
    }
    if (auto daemon = frame_io::connect_unix(daemon_socket_.string())) {
      {
        std::lock_guard lock(mu_);
        open_fds_.push_back(*daemon);
      }
      set_receive_timeout(*daemon, kAnswerWaitSeconds);
      if (frame_io::write_frame(*daemon, *envelope)) {
        // The daemon closes the connection at once when it owes no answer.
        if (auto answer = frame_io::read_frame(*daemon, kivo_tovik_protocol::hook::kMaxEnvelopeBytes)) {
          exchange.answer = *answer;
          (void)frame_io::write_frame(client, *answer);
        }
      }
      std::lock_guard lock(mu_);
      std::erase(open_fds_, *daemon);
      ::close(*daemon);
    }
  }
  std::lock_guard lock(mu_);
  if (!exchange.envelope.empty()) exchanges_.push_back(std::move(exchange));
  std::erase(open_fds_, client);
  ::close(client);
}

void PeerHost::event_loop() {
  auto receiver = daemon_->subscribe();
  while (!stopping_) {
    auto next = receiver.try_recv();
    if (!next) {
      if (next.error().is_closed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const types::SessionEvent event = *next;
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    if (const auto* request = std::get_if<types::ApprovalRequested>(&event)) {
      const Answer answer = rule_(*request);
      (void)runtime_->block_on(daemon_->resolve_approval(request->request_id, answer.decision, answer.reason));
    }
  }
}

std::vector<Exchange> PeerHost::exchanges() const {
  std::vector<Exchange> out;
  {
    std::lock_guard lock(mu_);
    out = exchanges_;
  }
  std::sort(out.begin(), out.end(), [](const Exchange& a, const Exchange& b) { return a.accepted < b.accepted; });
  return out;
}

std::vector<types::SessionEvent> PeerHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> PeerHost::refusals() const {
  std::vector<std::string> out;
  for (const auto& line : log_.lines()) {
    if (line.message.find("client error") != std::string::npos || line.message.find("refused") != std::string::npos) {
      out.push_back(line.message);
    }
  }
  return out;
}

bool PeerHost::wait_for_events(const std::function<bool(const std::vector<types::SessionEvent>&)>& done,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(events())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PeerHost::wait_idle(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (open_fds_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace murmex_peer_tests
