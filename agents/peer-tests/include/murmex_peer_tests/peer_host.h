// PeerHost: the application's side of the hook socket for the agent peer tests. It
// runs the real hook daemon in a temporary home, records every envelope frame the
// bridge writes and every session event the daemon announces, and answers the
// daemon's approval requests by a rule the test gives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/daemon.h"

namespace murmex_peer_tests {

namespace types = kivo_tovik_core::hooks::types;
using kivo_tovik_protocol::ApprovalDecision;

struct Answer {
  ApprovalDecision decision = ApprovalDecision::kAsk;
  std::optional<std::string> reason;
};

// Decides the answer to one approval request; called on the host's event thread.
using AnswerRule = std::function<Answer(const types::ApprovalRequested&)>;

// One envelope as it crossed the socket: the payload the bridge wrote and the payload
// the daemon wrote back (empty when it wrote none).
struct Exchange {
  std::uint64_t accepted = 0;  // connections are numbered in the order they were accepted
  std::string envelope;
  std::string answer;
  // The process the envelope names as its agent (the terminal context's process_id), as
  // /proc showed it when the envelope arrived: its executable and its parent's; empty
  // where none was named or readable.
  std::string agent_executable;
  std::string agent_parent_executable;
};

// The bridge's socket (`home`/.kivo-hooks/kivo.sock) is a small relay in front of the
// daemon's own socket beside it, so that every frame is seen exactly as written. The
// relay forwards each connection's one envelope and the daemon's answer unchanged.
// Thread-safe. Destruction stops the relay, the daemon and its runtime, in that order.
class PeerHost {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<PeerHost>> start(const std::filesystem::path& home,
                                                                     AnswerRule rule);
  ~PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;

  // Finished exchanges, in the order their connections were accepted.
  [[nodiscard]] std::vector<Exchange> exchanges() const;
  // Session events, in the order the daemon sent them.
  [[nodiscard]] std::vector<types::SessionEvent> events() const;
  // Warnings the daemon logged about a connection ("client error: ...").
  [[nodiscard]] std::vector<std::string> refusals() const;
  // Polls every 10 ms until `done` holds for the session events or `limit` passes.
  [[nodiscard]] bool wait_for_events(const std::function<bool(const std::vector<types::SessionEvent>&)>& done,
                                     std::chrono::milliseconds limit) const;
  // Waits until no relayed connection is open, up to `limit`.
  [[nodiscard]] bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  PeerHost(std::filesystem::path home, AnswerRule rule);
  [[nodiscard]] base::Status start_all();
  void accept_loop();
  void relay(int client, std::uint64_t accepted);
  void event_loop();

  const std::filesystem::path home_;
  const AnswerRule rule_;
  base::log::testing::CaptureSink log_;
  std::unique_ptr<base::rt::Runtime> runtime_;
  std::shared_ptr<kivo_tovik_core::hooks::HookDaemon> daemon_;
  std::filesystem::path daemon_socket_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::vector<Exchange> exchanges_;           // guarded by mu_
  std::vector<types::SessionEvent> events_;  // guarded by mu_
  std::vector<int> open_fds_;                 // guarded by mu_
  std::uint64_t accepted_ = 0;                // guarded by mu_
  std::vector<std::thread> relays_;           // guarded by mu_
  std::thread acceptor_;
  std::thread events_thread_;
};

}  // namespace murmex_peer_tests
