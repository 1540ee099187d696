// The daemon's hook sessions: the session map, how envelopes change it and which
// session events each change announces.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/broadcast.h"
#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/mutex.h"
#include "kivo_tovik_core/hooks/agent_process.h"
#include "kivo_tovik_core/hooks/types.h"
#include "kivo_tovik_core/policy.h"

namespace kivo_tovik_core::hooks::session {

using kivo_tovik_protocol::BridgeEnvelope;
using types::SessionEvent;
using types::SessionState;

// "<provider display>:<agent session id>": the key of the session map and of every event.
[[nodiscard]] std::string session_key(const BridgeEnvelope& envelope);

// The outcome of a tool-permission event decided without the user. `decision` is what
// the rule or policy said (and what AutoResolved carries); `wire_decision` is what the
// waiting bridge is told: an allow of the name-only policy goes out as "ask", so the
// agent's own permission settings still apply; only the Codex rule's allow, read from
// trusted metadata, goes out as "allow".
struct AutomaticAnswer {
  kivo_tovik_protocol::ApprovalDecision decision;
  kivo_tovik_protocol::ApprovalDecision wire_decision;
};

// How long a session stays in the map without an event: an ended one, an idle one and
// one in any other phase (an agent whose terminal closed mid-turn sends nothing more);
// and the most the map holds, the least recently updated leaving first. A session that
// left and sends again is created anew from that event. The idle and quiet bounds are
// for sessions whose agent process is not watched: one whose watched agent still runs
// stays, however long it is quiet, until that process exits (the cap still holds).
inline constexpr std::chrono::minutes kEndedSessionLinger{10};
inline constexpr std::chrono::hours kIdleSessionLinger{6};
inline constexpr std::chrono::hours kQuietSessionLinger{24};
inline constexpr std::size_t kMaxSessions = 1024;
// How many sessions leaving the map free enough to hand the heap back.
inline constexpr std::size_t kSessionsPerHeapTrim = 64;
// How often an envelope searches the map for sessions whose agent process has exited;
// and how often the daemon looks at the watched agents on its own, so that one that
// exited ends within seconds whether or not another hook comes.
inline constexpr std::chrono::seconds kAgentProcessSweep{10};
inline constexpr std::chrono::seconds kAgentWatchInterval{2};

// The session's watched agent still runs: its pid runs and, where its start time was
// read when it was first watched, started then.
[[nodiscard]] bool watched_agent_running(const SessionState& state);

// What is known of a session's agent process.
enum class AgentProcess : std::uint8_t {
  kRunning,     // watched, and it runs
  kExited,      // watched, and it exited: the session has just been ended for it
  kUnwatched,   // the session is held, but no agent process was seen running for it
  kEnded,       // the session ended (its SessionEnd came)
  kNoSession,   // no such session is held
};
// What is known of a session's agent process, with the watched pid while it runs.
struct WatchedAgent {
  AgentProcess state = AgentProcess::kNoSession;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const WatchedAgent&, const WatchedAgent&) = default;
};

// Removes what the bounds above let go of, as of `now`, and, when `sweep_processes`,
// every session whose agent process (seen running at one of its events) no longer runs:
// such an agent sends nothing more, so it leaves at once, ended or not. Answers the keys
// of the removed sessions that had not ended.
std::vector<std::string> prune_sessions(std::map<std::string, SessionState>& sessions,
                                        std::chrono::steady_clock::time_point now, bool sweep_processes = false);

// Thread-safe: the map is touched only under its async mutex, held for the whole of
// one envelope (events included) so a session's events keep their order.
class SessionStore {
 public:
  using Map = std::map<std::string, SessionState>;

  SessionStore(base::rt::BroadcastSender<SessionEvent> events, std::shared_ptr<const policy::ToolPolicy> policy,
               std::optional<std::filesystem::path> home, base::rt::Clock& clock);

  // Applies one envelope and announces its events; the automatic answer for a
  // tool-permission event the user need not see.
  [[nodiscard]] boost::asio::awaitable<std::optional<AutomaticAnswer>> process(const BridgeEnvelope& envelope);

  // Announces that the approval of `envelope` ended without an answer (ApprovalEnded).
  void approval_wait_ended(const BridgeEnvelope& envelope);

  // Every event announced from now on also goes to `sender`, in order and never dropped
  // (the broadcast's subscribers skip what they fall behind on); a sender whose receiver
  // is gone is let go.
  void keep_every_event(base::rt::UnboundedSender<SessionEvent> sender);

  // Snapshots of every session, in key order.
  [[nodiscard]] boost::asio::awaitable<std::vector<kivo_tovik_protocol::SessionSnapshot>> sessions();

  // Lets go of what the bounds and the watched agents' exits let go of, as an envelope
  // would, announcing each unended one as ended; the daemon calls it on a timer.
  [[nodiscard]] boost::asio::awaitable<void> sweep();

  // Whether the agent of the session `key` still runs, asked just before text goes into
  // its terminal. A watched agent found exited ends its session there, as a SessionEnd
  // would (pet idle, Ended), and the session leaves the map.
  [[nodiscard]] boost::asio::awaitable<AgentProcess> agent_process(std::string key);
  // The same with the watched agent's pid when it runs.
  [[nodiscard]] boost::asio::awaitable<WatchedAgent> watched_agent(std::string key);

  // With `sessions` locked by the caller: creates `id` in `phase` unless present,
  // announcing Created and, when `announce`, its pet state.
  void ensure_session(Map& sessions, const std::string& id, const BridgeEnvelope& envelope,
                      kivo_tovik_protocol::SessionPhase phase, bool announce);
  void emit_pet_state(const std::string& id, kivo_tovik_protocol::PetState state);

 private:
  void send(SessionEvent event);
  // With mu_ held: prunes as of now (looking at the agents' processes when `sweep` or
  // when the last look is old enough), announces the sessions let go of and trims.
  void let_go_locked(bool sweep);
  [[nodiscard]] SessionState fresh_state(const std::string& id, const BridgeEnvelope& envelope,
                                         kivo_tovik_protocol::SessionPhase phase) const;
  // `trusted`: the Codex auto-approval found outside the lock, if any.
  [[nodiscard]] std::optional<AutomaticAnswer> approval_event(Map& sessions, const std::string& key,
                                                              const BridgeEnvelope& envelope,
                                                              std::optional<kivo_tovik_protocol::ApprovalDecision> trusted);

  base::rt::BroadcastSender<SessionEvent> events_;
  std::mutex lossless_mu_;
  std::vector<base::rt::UnboundedSender<SessionEvent>> lossless_;  // guarded by lossless_mu_
  std::shared_ptr<const policy::ToolPolicy> policy_;
  std::optional<std::filesystem::path> home_;
  base::rt::Clock& clock_;
  base::rt::AsyncMutex mu_;
  Map sessions_;                       // guarded by mu_
  std::size_t let_go_since_trim_ = 0;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_process_sweep_;  // guarded by mu_
};

}  // namespace kivo_tovik_core::hooks::session
