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
// left and sends again is created anew from that event.
inline constexpr std::chrono::minutes kEndedSessionLinger{10};
inline constexpr std::chrono::hours kIdleSessionLinger{6};
inline constexpr std::chrono::hours kQuietSessionLinger{24};
inline constexpr std::size_t kMaxSessions = 1024;
// How many sessions leaving the map free enough to hand the heap back.
inline constexpr std::size_t kSessionsPerHeapTrim = 64;
// How often the map is searched for sessions whose agent process has exited.
inline constexpr std::chrono::seconds kAgentProcessSweep{10};

// Whether the process `pid` still runs: it exists and, on Linux, is no zombie (a dead
// one its parent has not reaped yet). Another user's process counts as running.
[[nodiscard]] bool process_running(std::uint32_t pid);

// The agent behind `pid`, the process that ran the bridge: `pid` itself, or, when it is
// a shell running a command line that names the bridge (`bridge_name`) without having
// exec'd it (dash's `sh -c`), that shell's parent. None when `pid` does not run, or the
// shell's parent is gone (it was handed to init).
[[nodiscard]] std::optional<std::uint32_t> hook_agent_process(std::uint32_t pid, std::string_view bridge_name);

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

  // With `sessions` locked by the caller: creates `id` in `phase` unless present,
  // announcing Created and, when `announce`, its pet state.
  void ensure_session(Map& sessions, const std::string& id, const BridgeEnvelope& envelope,
                      kivo_tovik_protocol::SessionPhase phase, bool announce);
  void emit_pet_state(const std::string& id, kivo_tovik_protocol::PetState state);

 private:
  void send(SessionEvent event);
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
