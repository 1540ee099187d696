// The agent sessions seen through hook events, kept in memory: phase, terminal and
// when each was last seen, keyed by AgentSessionIdentity. A session whose terminal is
// gone (closed without a SessionEnd) counts as ended, as does one not heard from for a
// day; ended sessions beyond the 100 most recently observed are pruned; others stay
// until removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_session_conversation/identity.h"
#include "app_lib/app_handle_fwd.h"
#include "base/runtime/rwlock.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/session.h"

namespace app_lib::agent_session_conversation::observed {

using identity::AgentSessionIdentity;
using kivo_tovik_protocol::SessionPhase;
using kivo_tovik_protocol::TerminalContext;

inline constexpr std::string_view kObservedChangedEvent = "agent-sessions-observed-changed";
inline constexpr std::size_t kMaxEndedSessions = 100;

inline constexpr std::int64_t kSilentSessionEndSeconds = 24 * 60 * 60;

// Whether the terminal a session's context names is gone: its tty's device no longer
// exists (a closed terminal's pseudo terminal goes with it); false when the context names
// no tty, since that tells nothing.
using TerminalGone = std::function<bool(const TerminalContext& context)>;
[[nodiscard]] bool terminal_gone(const TerminalContext& context);
// Whether the context names a terminal device (a tty that is not blank).
[[nodiscard]] bool terminal_known(const std::optional<TerminalContext>& context);

struct ObservedAgentSession {
  AgentSessionIdentity identity;
  std::string session_id;  // as last observed, not normalised
  std::optional<TerminalContext> terminal;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::int64_t observed_at = 0;  // seconds since 1970
  SessionPhase phase = SessionPhase::kIdle;
};

// Plain data; the managed state guards it with its read-write lock.
class ObservedAgentSessions {
 public:
  // Creates or updates the session's entry (absent phase and terminal keep the old
  // ones) and prunes ended sessions. True for every valid identity, also when nothing
  // changed; false, with nothing touched (not even the sequence), for no identity.
  bool observe(std::string_view provider, std::string_view session_id, std::optional<SessionPhase> phase,
               std::optional<TerminalContext> terminal, std::int64_t now_seconds);
  // True when an entry was removed; the sequence is not changed.
  bool remove(std::string_view provider, std::string_view session_id);
  // Ends every session not ended whose terminal is gone (closed without a SessionEnd),
  // and every one whose terminal is unknown and that was not observed for
  // kSilentSessionEndSeconds, except `heard`; a session on a terminal that is still there
  // is never ended by silence. Prunes ended
  // sessions; true when a session ended. `observe` runs it for the other sessions.
  bool end_gone_sessions(const TerminalGone& gone, std::int64_t now_seconds,
                         const AgentSessionIdentity* heard = nullptr);

  [[nodiscard]] const std::unordered_map<AgentSessionIdentity, ObservedAgentSession, identity::AgentSessionIdentityHash>&
  sessions() const noexcept {
    return sessions_;
  }
  [[nodiscard]] std::uint64_t sequence() const noexcept { return sequence_; }

 private:
  void prune_ended();

  std::unordered_map<AgentSessionIdentity, ObservedAgentSession, identity::AgentSessionIdentityHash> sessions_;
  std::uint64_t sequence_ = 0;
};

// The managed object: the host task writes under the write lock, listings copy the
// entries under the read lock.
struct ObservedAgentSessionsState {
  base::rt::AsyncRwLock lock;
  ObservedAgentSessions sessions;  // guarded by `lock`
};

[[nodiscard]] std::shared_ptr<ObservedAgentSessionsState> new_observed_agent_sessions_state();

// Observes under the write lock of the managed state (nothing when it is not managed)
// and, once the lock is released, emits "agent-sessions-observed-changed" (payload
// null) when the list changed; an emit failure is ignored.
boost::asio::awaitable<void> observe_hook_event(AppHandle app, std::string provider, std::string session_id,
                                                std::optional<SessionPhase> phase,
                                                std::optional<TerminalContext> terminal);
// Removes under the write lock; emits as above when an entry went away.
boost::asio::awaitable<void> remove_observed_hook_session(AppHandle app, std::string provider,
                                                          std::string session_id);

// A copy of every entry, taken after the sessions whose terminal is gone were ended (under
// the write lock; "agent-sessions-observed-changed" when one ended); no order.
[[nodiscard]] boost::asio::awaitable<std::vector<ObservedAgentSession>> snapshot_observed_sessions(AppHandle app);

}  // namespace app_lib::agent_session_conversation::observed
