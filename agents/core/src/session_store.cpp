// Session state changes per hook event and the events they announce.
#include "kivo_tovik_core/hooks/session_store.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.h"
#include "kivo_tovik_core/hooks/permission.h"
#include "kivo_tovik_core/hooks/terminal_context.h"

namespace kivo_tovik_core::hooks {

namespace types {

SessionSnapshot snapshot_of(const SessionState& state) {
  return SessionSnapshot{state.session_id, state.provider, state.pending_tool_name, state.terminal_context,
                         state.phase};
}

PetState pet_state_of(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::kIdle:
    case SessionPhase::kEnded: return PetState::kIdle;
    case SessionPhase::kResuming:
    case SessionPhase::kProcessing:
    case SessionPhase::kThinking: return PetState::kBusy;
    case SessionPhase::kWaitingApproval:
    case SessionPhase::kWaitingInput: return PetState::kPending;
  }
  return PetState::kIdle;
}

}  // namespace types

namespace session {

namespace {

using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::HookEventType;
using kivo_tovik_protocol::PetState;
using kivo_tovik_protocol::SessionPhase;
namespace ev = types;

// A usable context text: a string under `key` that is not blank, trimmed.
std::optional<std::string> context_text(const BridgeEnvelope& envelope, std::string_view key) {
  const auto& context = envelope.context;
  if (!context.is_object()) return std::nullopt;
  const auto it = context.find(std::string(key));
  if (it == context.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = base::text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void clear_pending(SessionState& s) {
  s.pending_tool_name.reset();
  s.pending_approval_id.reset();
}

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && base::text::trim(*a) == base::text::trim(*b) && !base::text::trim(*a).empty();
}

// Two contexts name the same pane: the same tmux pane (of the same server where both
// name one), else the same WezTerm pane or cmux surface, else the same terminal device.
bool same_pane(const std::optional<kivo_tovik_protocol::TerminalContext>& a,
               const std::optional<kivo_tovik_protocol::TerminalContext>& b) {
  if (!a || !b) return false;
  if (a->tmux_pane && b->tmux_pane) {
    if (a->tmux_socket_path && b->tmux_socket_path && !same_text(a->tmux_socket_path, b->tmux_socket_path)) return false;
    return same_text(a->tmux_pane, b->tmux_pane);
  }
  if (a->wezterm_pane_id && b->wezterm_pane_id) return same_text(a->wezterm_pane_id, b->wezterm_pane_id);
  if (a->cmux_surface_id && b->cmux_surface_id) return same_text(a->cmux_surface_id, b->cmux_surface_id);
  return same_text(a->tty, b->tty);
}

}  // namespace

bool watched_agent_running(const SessionState& state) {
  if (!state.agent_process_id || !process_running(*state.agent_process_id)) return false;
  return !state.agent_process_started || process_start_time(*state.agent_process_id) == state.agent_process_started;
}

std::vector<std::string> prune_sessions(std::map<std::string, SessionState>& sessions,
                                        std::chrono::steady_clock::time_point now, bool sweep_processes) {
  std::vector<std::string> unended;
  auto leaves = [&](const std::string& key, const SessionState& s) {
    if (s.phase != SessionPhase::kEnded) unended.push_back(key);
  };
  std::erase_if(sessions, [&](const auto& entry) {
    const SessionState& s = entry.second;
    const auto quiet = now - s.updated_at;
    bool gone = sweep_processes && s.agent_process_id && !watched_agent_running(s);
    if (gone) {
      leaves(entry.first, s);
      return true;
    }
    // A watched agent that still ran at the last look stays while quiet: the looks at
    // the processes let it go once it exits.
    if (s.agent_process_id && s.phase != SessionPhase::kEnded) return false;
    switch (s.phase) {
      case SessionPhase::kEnded: gone = quiet >= kEndedSessionLinger; break;
      case SessionPhase::kIdle: gone = quiet >= kIdleSessionLinger; break;
      default: gone = quiet >= kQuietSessionLinger; break;
    }
    if (gone) leaves(entry.first, s);
    return gone;
  });
  if (sessions.size() <= kMaxSessions) return unended;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> by_age;
  by_age.reserve(sessions.size());
  for (const auto& [key, state] : sessions) by_age.emplace_back(state.updated_at, key);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; i + kMaxSessions < by_age.size(); ++i) {
    const auto it = sessions.find(by_age[i].second);
    leaves(it->first, it->second);
    sessions.erase(it);
  }
  return unended;
}

std::string session_key(const BridgeEnvelope& envelope) {
  std::string key(envelope.provider.display());
  key.append(":").append(envelope.session_id);
  return key;
}

SessionStore::SessionStore(base::rt::BroadcastSender<SessionEvent> events,
                           std::shared_ptr<const policy::ToolPolicy> policy, std::optional<std::filesystem::path> home,
                           base::rt::Clock& clock)
    : events_(std::move(events)), policy_(std::move(policy)), home_(std::move(home)), clock_(clock) {
  prepare_codex_global_state(home_);
}

void SessionStore::send(SessionEvent event) {
  {
    std::lock_guard lock(lossless_mu_);
    std::erase_if(lossless_, [&](const auto& sender) { return !sender.send(event).has_value(); });
  }
  (void)events_.send(std::move(event));
}

void SessionStore::approval_wait_ended(const BridgeEnvelope& envelope) {
  send(ev::ApprovalEnded{envelope.id, session_key(envelope)});
}

void SessionStore::keep_every_event(base::rt::UnboundedSender<SessionEvent> sender) {
  std::lock_guard lock(lossless_mu_);
  lossless_.push_back(std::move(sender));
}

void SessionStore::emit_pet_state(const std::string& id, PetState state) { send(ev::PetStateChanged{id, state}); }

SessionState SessionStore::fresh_state(const std::string& id, const BridgeEnvelope& envelope,
                                       SessionPhase phase) const {
  SessionState s;
  s.session_id = id;
  s.terminal_context = envelope_terminal_context(envelope);
  s.provider = envelope.provider;
  s.created_at = s.updated_at = clock_.now();
  s.phase = phase;
  return s;
}

void SessionStore::ensure_session(Map& sessions, const std::string& id, const BridgeEnvelope& envelope,
                                  SessionPhase phase, bool announce) {
  if (sessions.contains(id)) return;
  const SessionState& s = sessions.emplace(id, fresh_state(id, envelope, phase)).first->second;
  send(ev::Created{ev::snapshot_of(s)});
  if (announce) emit_pet_state(id, ev::pet_state_of(phase));
}

std::optional<AutomaticAnswer> SessionStore::approval_event(Map& sessions, const std::string& key,
                                                            const BridgeEnvelope& envelope,
                                                            std::optional<ApprovalDecision> trusted) {
  const std::string tool = envelope.tool_name.value_or("");
  std::optional<ApprovalDecision> decision = trusted;
  const bool trusted_allow = decision.has_value();
  if (!decision) decision = policy_->evaluate(tool, envelope.tool_input ? &*envelope.tool_input : nullptr);
  const bool falls_through =
      envelope.event_type == HookEventType::kPreToolUse && claude_pre_tool_use_falls_through(envelope, *decision);

  ensure_session(sessions, key, envelope, SessionPhase::kIdle, true);
  SessionState& s = sessions.at(key);
  merge_terminal_context(s.terminal_context, envelope_terminal_context(envelope));
  s.updated_at = clock_.now();
  const base::json::Value input = envelope.tool_input.value_or(base::json::Value());

  if (*decision == ApprovalDecision::kAsk && !falls_through) {
    s.phase = SessionPhase::kWaitingApproval;
    s.pending_tool_name = tool;
    s.pending_approval_id = envelope.id;
    send(ev::ApprovalRequested{envelope.event_type, envelope.id, key, tool, input});
    emit_pet_state(key, ev::pet_state_of(s.phase));
    return std::nullopt;
  }
  s.phase = SessionPhase::kProcessing;
  send(ev::AutoResolved{envelope.event_type, *decision, envelope.id, key, tool, input});
  emit_pet_state(key, ev::pet_state_of(s.phase));
  // A name-only allow must not grant more than the agent's own settings would.
  const ApprovalDecision wire =
      (!trusted_allow && *decision == ApprovalDecision::kAllow) ? ApprovalDecision::kAsk : *decision;
  return AutomaticAnswer{*decision, wire};
}

boost::asio::awaitable<std::optional<AutomaticAnswer>> SessionStore::process(const BridgeEnvelope& envelope) {
  // Codex's state file is never parsed here (a changed one is read on a thread of its
  // own): a large file or a slow disk must not hold up every other envelope.
  std::optional<ApprovalDecision> trusted;
  if (envelope.event_type == HookEventType::kPreToolUse || envelope.event_type == HookEventType::kPermissionRequest) {
    trusted = codex_hook_auto_approval_decision(envelope, home_);
  }
  // The agent that ran the bridge, looked at while it runs its hook: one found running
  // now is watched, and its session leaves once it has exited. A process id that names
  // nothing running (another process namespace, a hook shell gone already) changes no
  // watch.
  std::optional<std::uint32_t> agent;
  if (envelope.terminal_context.process_id) {
    agent = hook_agent_process(*envelope.terminal_context.process_id);
  }
  const std::optional<std::uint64_t> agent_started = agent ? process_start_time(*agent) : std::nullopt;
  auto guard = co_await mu_.lock();
  Map& sessions = sessions_;
  let_go_locked(false);
  const std::string key = session_key(envelope);
  auto found = [&]() -> SessionState* {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : &it->second;
  };
  auto merge_touch = [&](SessionState& s) {
    merge_terminal_context(s.terminal_context, envelope_terminal_context(envelope));
    s.updated_at = clock_.now();
  };
  auto updated = [&](const SessionState& s) { send(ev::Updated{ev::snapshot_of(s)}); };
  auto pet = [&](const SessionState& s) { emit_pet_state(key, ev::pet_state_of(s.phase)); };
  // Once the event is applied: the watched agent is the last one seen running (a
  // SessionEnd taken after its agent exited keeps the watch on that agent).
  auto note_agent = [&] {
    SessionState* s = agent ? found() : nullptr;
    if (s == nullptr) return;
    s->agent_process_id = agent;
    s->agent_process_started = agent_started;
  };

  switch (envelope.event_type) {
    case HookEventType::kSessionStart: {
      SessionState& s = sessions.insert_or_assign(key, fresh_state(key, envelope, SessionPhase::kIdle)).first->second;
      send(ev::Created{ev::snapshot_of(s)});
      pet(s);
      // A new session the same agent process starts in the same pane replaces the one
      // it ran there before (Codex sends no SessionEnd for it): that one ends now.
      if (agent && agent_started) {
        std::vector<std::string> replaced;
        for (const auto& [other_key, other] : sessions) {
          if (other_key == key || other.phase == SessionPhase::kEnded || other.provider != envelope.provider) continue;
          if (other.agent_process_id != agent || other.agent_process_started != agent_started) continue;
          if (same_pane(other.terminal_context, s.terminal_context)) replaced.push_back(other_key);
        }
        for (const std::string& gone : replaced) {
          sessions.erase(gone);
          ++let_go_since_trim_;
          emit_pet_state(gone, PetState::kIdle);
          send(ev::Ended{gone});
        }
      }
      break;
    }
    case HookEventType::kUserPromptSubmit: {
      ensure_session(sessions, key, envelope, SessionPhase::kIdle, false);
      SessionState& s = *found();
      merge_touch(s);
      s.phase = SessionPhase::kProcessing;
      updated(s);
      if (auto prompt = context_text(envelope, "prompt")) send(ev::UserPrompt{key, std::move(*prompt)});
      pet(s);
      break;
    }
    case HookEventType::kPreToolUse:
    case HookEventType::kPermissionRequest: {
      auto answer = approval_event(sessions, key, envelope, trusted);
      note_agent();
      co_return answer;
    }
    case HookEventType::kStop: {
      ensure_session(sessions, key, envelope, SessionPhase::kIdle, false);
      SessionState& s = *found();
      merge_touch(s);
      s.phase = SessionPhase::kIdle;
      clear_pending(s);
      updated(s);
      if (auto message = context_text(envelope, "last_assistant_message")) {
        send(ev::StopAssistantMessage{key, std::move(*message)});
      }
      pet(s);
      break;
    }
    case HookEventType::kPostToolUse:
    case HookEventType::kSubagentStop:
    case HookEventType::kSessionEnd:
    case HookEventType::kNotification: {
      SessionState* s = found();
      if (s == nullptr) break;  // an unknown session: nothing is created or sent
      merge_touch(*s);
      if (envelope.event_type == HookEventType::kNotification) {
        updated(*s);
        break;
      }
      clear_pending(*s);
      if (envelope.event_type == HookEventType::kSessionEnd) {
        s->phase = SessionPhase::kEnded;
        pet(*s);
        send(ev::Ended{key});
        break;
      }
      s->phase = SessionPhase::kProcessing;
      updated(*s);
      pet(*s);
      break;
    }
  }
  note_agent();
  co_return std::nullopt;
}

void SessionStore::let_go_locked(bool sweep) {
  // A session that leaves the map without its SessionEnd ends here, as a SessionEnd
  // would end it, so that what the application keeps per session goes with it.
  const std::size_t held = sessions_.size();
  const auto now = clock_.now();
  sweep = sweep || !last_process_sweep_ || now - *last_process_sweep_ >= kAgentProcessSweep;
  if (sweep) last_process_sweep_ = now;
  const std::vector<std::string> let_go = prune_sessions(sessions_, now, sweep);
  for (const std::string& gone : let_go) {
    emit_pet_state(gone, PetState::kIdle);
    send(ev::Ended{gone});
  }
  // What every ended session freed, here and in the application, stays with the
  // allocator (a day of sessions held about three times the heap in use): handed back
  // to the system once enough sessions have gone.
  let_go_since_trim_ += held - sessions_.size();
  if (let_go_since_trim_ >= kSessionsPerHeapTrim) {
    let_go_since_trim_ = 0;
#ifdef __GLIBC__
    (void)::malloc_trim(0);
#endif
  }
}

boost::asio::awaitable<void> SessionStore::sweep() {
  auto guard = co_await mu_.lock();
  let_go_locked(true);
}

boost::asio::awaitable<AgentProcess> SessionStore::agent_process(std::string key) {
  auto asking = watched_agent(std::move(key));
  co_return (co_await std::move(asking)).state;
}

boost::asio::awaitable<WatchedAgent> SessionStore::watched_agent(std::string key) {
  const std::string id = std::move(key);
  auto guard = co_await mu_.lock();
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return WatchedAgent{AgentProcess::kNoSession, std::nullopt};
  const SessionState& s = it->second;
  if (s.phase == SessionPhase::kEnded) co_return WatchedAgent{AgentProcess::kEnded, std::nullopt};
  if (!s.agent_process_id) co_return WatchedAgent{AgentProcess::kUnwatched, std::nullopt};
  if (watched_agent_running(s)) co_return WatchedAgent{AgentProcess::kRunning, s.agent_process_id};
  // The agent is gone without its SessionEnd: it leaves now, as a look at the
  // processes would let it go.
  sessions_.erase(it);
  ++let_go_since_trim_;
  emit_pet_state(id, PetState::kIdle);
  send(ev::Ended{id});
  co_return WatchedAgent{AgentProcess::kExited, std::nullopt};
}

boost::asio::awaitable<std::vector<kivo_tovik_protocol::SessionSnapshot>> SessionStore::sessions() {
  auto guard = co_await mu_.lock();
  std::vector<kivo_tovik_protocol::SessionSnapshot> out;
  out.reserve(sessions_.size());
  for (const auto& [key, state] : sessions_) out.push_back(ev::snapshot_of(state));
  co_return out;
}

}  // namespace session
}  // namespace kivo_tovik_core::hooks
