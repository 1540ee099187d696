// The daemon's end of the hook socket: one envelope per connection, broadcast to
// processing; waiting connections held until answered; recent answers replayed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/mpsc.h"
#include "kivo_tovik_core/hooks/reporter.h"
#include "kivo_tovik_protocol/hook.h"

namespace base::rt {
class Runtime;
}

namespace kivo_tovik_core::hooks::socket {

using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::BridgeEnvelope;
using kivo_tovik_protocol::Uuid;
using reporter::HookUdpReporter;

struct SocketServerOptions {
  // A connection that has not delivered its whole envelope by then is closed.
  std::chrono::milliseconds read_timeout{10'000};
  // How long an approval waits for its answer: the bridge's own bound, after which it
  // has given up. The wait also ends when the bridge hangs up.
  std::chrono::milliseconds approval_wait{120'000};
};

// The approval group key: "<provider display>:<session>:<normalised tool>:<call>",
// call being the tool-call identifier or the canonical input text.
[[nodiscard]] std::string approval_group_key(const BridgeEnvelope& envelope);
// The tool input with its keys sorted at every depth, compact; "null" without input.
[[nodiscard]] std::string canonical_input_text(const BridgeEnvelope& envelope);

// An approval whose wait ended without an answer (its bridge hung up, or the wait ran
// out); carries the approval's envelope without its tool input and context.
struct ApprovalWaitEnded {
  BridgeEnvelope envelope;
};
// What the server hands on without dropping: each envelope read, and each approval's
// unanswered end, always after its envelope.
using ServerEvent = std::variant<BridgeEnvelope, ApprovalWaitEnded>;

class SocketServer;

// Stops the accept task when stop() is called or the handle is dropped: the listener
// is closed and the socket file removed (when it is still ours). Connections being
// served finish on their own. Move-only.
class SocketStopHandle {
 public:
  SocketStopHandle(SocketStopHandle&&) noexcept;
  SocketStopHandle& operator=(SocketStopHandle&&) noexcept;
  ~SocketStopHandle();
  void stop() noexcept;

 private:
  friend class SocketServer;
  struct State;
  explicit SocketStopHandle(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> state_;
};

// Thread-safe; its tasks run on `runtime` and share the server's state, which lives
// until the last of them ends. Time (the three-second memory of answers, the read
// time-out) comes from the runtime's clock.
class SocketServer {
 public:
  SocketServer(base::rt::Runtime& runtime, std::filesystem::path socket_path,
               base::rt::BroadcastSender<BridgeEnvelope> envelope_sender, std::optional<HookUdpReporter> reporter,
               SocketServerOptions options = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Every envelope read also goes to `sender`, in arrival order and never dropped: the
  // session store's path, which a burst of hooks must not thin out the way it makes a
  // slow broadcast subscriber skip. So does the end of each approval that was not
  // answered, after its envelope. Call before start().
  void keep_every_envelope(base::rt::UnboundedSender<ServerEvent> sender);

  // Creates the socket directory (0700, when missing), replaces a stale socket, refuses
  // a live one, binds (0600) and starts accepting: "start socket: <cause>".
  [[nodiscard]] base::Result<SocketStopHandle> start();

  // Answers the waiting envelope `id` and every waiting duplicate of it (same group
  // key), each with its own id; remembers a non-ask answer for three seconds.
  // Errors: "no pending approval for <id>", "responder channel closed" (the bridge of
  // `id` hung up or its wait ran out, within the last ten minutes).
  [[nodiscard]] boost::asio::awaitable<base::Status> respond(Uuid id, ApprovalDecision decision,
                                                             std::optional<std::string> reason,
                                                             std::optional<base::json::Value> updated_input);

  // Waits until every answer respond() handed to a waiting bridge has been written to
  // it (or its write failed), for at most `bound` of real time: false when some were
  // still unwritten. For an exit that must not cut answers off.
  [[nodiscard]] boost::asio::awaitable<bool> answers_written(std::chrono::milliseconds bound);

  [[nodiscard]] const std::filesystem::path& socket_path() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo_tovik_core::hooks::socket
