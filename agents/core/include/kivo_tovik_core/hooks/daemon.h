// HookDaemon: the application-side engine of agent monitoring. It owns the hook
// socket server, a processing task that turns envelopes into session state and
// events, and the broadcast channel on which those events reach the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/runtime/broadcast.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/session_store.h"
#include "kivo_tovik_core/hooks/socket.h"
#include "kivo_tovik_core/hooks/types.h"
#include "kivo_tovik_core/policy.h"

namespace kivo_tovik_core::hooks {

using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::SessionSnapshot;
using kivo_tovik_protocol::Uuid;
using types::SessionEvent;

// `home`/.kivo-hooks/kivo.sock.
[[nodiscard]] std::filesystem::path default_socket_path(const std::filesystem::path& home);

struct DaemonConfig {
  std::filesystem::path socket_path;
  // Capacity of the envelope and the event broadcast channels.
  std::size_t capacity = 256;
  // The user's home directory, where the Codex global state file is read; none skips it.
  std::optional<std::filesystem::path> home;
  // Where the diagnostic-report switch is read.
  base::EnvLookup env = base::process_env();
  socket::SocketServerOptions socket_options{};

  // The default socket path in `paths.home()`, capacity 256, the process environment.
  [[nodiscard]] static DaemonConfig defaults(const base::Paths& paths);
};

// Shared by reference counting. Dropping the last reference stops the accept task
// (removing the socket file), the processing task and the watch on the agents'
// processes; connections already being served finish on their own. All members are
// thread-safe.
class HookDaemon {
 public:
  struct Shared;

  // start_with_policy with the DefaultToolPolicy.
  [[nodiscard]] static base::Result<std::shared_ptr<HookDaemon>> start(base::rt::Runtime& runtime, DaemonConfig config);
  // Binds the socket and starts the tasks: "start socket: <cause>" when the socket
  // cannot be prepared (nothing is left running then).
  [[nodiscard]] static base::Result<std::shared_ptr<HookDaemon>> start_with_policy(
      base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy);
  // As start_with_policy, with the receiver of every session event (see subscribe_every)
  // taken before the socket listens: a bridge may connect the moment it does, and a
  // receiver taken afterwards would miss that first envelope's events.
  struct Subscribed;
  [[nodiscard]] static base::Result<Subscribed> start_subscribed(
      base::rt::Runtime& runtime, DaemonConfig config, std::shared_ptr<const policy::ToolPolicy> policy);

  ~HookDaemon();
  HookDaemon(const HookDaemon&) = delete;
  HookDaemon& operator=(const HookDaemon&) = delete;

  // A receiver of the session events sent from now on; one that falls more than the
  // capacity behind skips the oldest.
  [[nodiscard]] base::rt::BroadcastReceiver<SessionEvent> subscribe() const;
  // A receiver of every session event sent from now on, in order: the one for the
  // application's session store, which must not miss an agent's state change.
  [[nodiscard]] base::rt::Receiver<SessionEvent> subscribe_every() const;

  [[nodiscard]] boost::asio::awaitable<std::vector<SessionSnapshot>> sessions() const;
  // What is known of the agent process of the session `key` ("<provider>:<session id>");
  // one found exited ends its session there (see SessionStore::agent_process).
  [[nodiscard]] boost::asio::awaitable<session::AgentProcess> agent_process(std::string key) const;
  // The same with the watched agent's pid while it runs (SessionStore::watched_agent).
  [[nodiscard]] boost::asio::awaitable<session::WatchedAgent> watched_agent(std::string key) const;

  // Answers the waiting bridge (and its duplicates) with the user's decision. Errors:
  // "no pending approval for <id>", "responder channel closed".
  [[nodiscard]] boost::asio::awaitable<base::Status> resolve_approval(Uuid id, ApprovalDecision decision,
                                                                      std::optional<std::string> reason);
  [[nodiscard]] boost::asio::awaitable<base::Status> resolve_approval_with_updated_input(
      Uuid id, ApprovalDecision decision, std::optional<std::string> reason,
      std::optional<base::json::Value> updated_input);

  // Waits, at most `bound`, until the answers given above have reached their bridges:
  // false when some were still unwritten.
  [[nodiscard]] boost::asio::awaitable<bool> answers_written(std::chrono::milliseconds bound) const;

  // Envelopes the session store skipped: none since it reads a channel of its own that
  // keeps every envelope (kept for the load figures, which report it).
  [[nodiscard]] std::uint64_t lagged_envelopes() const noexcept;
  [[nodiscard]] const std::filesystem::path& socket_path() const noexcept;

  explicit HookDaemon(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

struct HookDaemon::Subscribed {
  std::shared_ptr<HookDaemon> daemon;
  base::rt::Receiver<SessionEvent> every_event;
};

}  // namespace kivo_tovik_core::hooks
