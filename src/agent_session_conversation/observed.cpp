// The observed agent sessions and the host task's wrappers around them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_session_conversation/observed.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <limits>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/ipc/events.h"
#include "base/text.h"

namespace app_lib::agent_session_conversation::observed {
namespace {

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

void emit_changed(const AppHandle& app) { (void)ipc::emit(app, kObservedChangedEvent, base::json::Value(nullptr)); }

}  // namespace

bool terminal_gone(const TerminalContext& context) {
  if (!context.tty) return false;
  std::string_view tty = base::text::trim(*context.tty);
  if (tty.empty()) return false;
  std::string device(tty);
  if (!tty.starts_with("/")) device = "/dev/" + device;
  std::error_code error;
  return !std::filesystem::exists(device, error) && !error;
}

bool terminal_known(const std::optional<TerminalContext>& context) {
  return context && context->tty && !base::text::trim(*context->tty).empty();
}

bool ObservedAgentSessions::end_gone_sessions(const TerminalGone& gone, std::int64_t now,
                                              const AgentSessionIdentity* heard) {
  bool ended = false;
  for (auto& [key, entry] : sessions_) {
    if (entry.phase == SessionPhase::kEnded || (heard != nullptr && key == *heard)) continue;
    // The processes a hook reports are no sign: a hook may run below a shell that is gone
    // as soon as the hook is. The terminal's device is: while it exists the agent may just
    // be left open (overnight, over a weekend), so silence ends only a session whose
    // terminal is unknown.
    const bool over = terminal_known(entry.terminal) ? gone(*entry.terminal)
                                                     : now - entry.observed_at >= kSilentSessionEndSeconds;
    if (!over) continue;
    entry.phase = SessionPhase::kEnded;
    ended = true;
  }
  if (ended) prune_ended();
  return ended;
}

bool ObservedAgentSessions::observe(std::string_view provider, std::string_view session_id,
                                    std::optional<SessionPhase> phase, std::optional<TerminalContext> terminal,
                                    std::int64_t now) {
  auto identity = AgentSessionIdentity::make(provider, session_id);
  if (!identity) return false;
  const AgentSessionIdentity heard = *identity;
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  auto it = sessions_.find(*identity);
  if (it != sessions_.end()) {
    ObservedAgentSession& entry = it->second;
    entry.session_id = std::string(session_id);
    if (phase) entry.phase = *phase;
    if (terminal) entry.terminal = std::move(terminal);
    entry.last_sequence = sequence_;
    entry.observed_at = now;
  } else {
    ObservedAgentSession entry;
    entry.identity = *identity;
    entry.session_id = std::string(session_id);
    entry.terminal = std::move(terminal);
    entry.first_sequence = sequence_;
    entry.last_sequence = sequence_;
    entry.observed_at = now;
    entry.phase = phase.value_or(SessionPhase::kIdle);
    sessions_.emplace(std::move(*identity), std::move(entry));
  }
  // The session just heard from is not asked: it sent an event now.
  (void)end_gone_sessions(terminal_gone, now, &heard);
  prune_ended();
  return true;
}

bool ObservedAgentSessions::remove(std::string_view provider, std::string_view session_id) {
  auto identity = AgentSessionIdentity::make(provider, session_id);
  if (!identity) return false;
  return sessions_.erase(*identity) > 0;
}

void ObservedAgentSessions::prune_ended() {
  std::vector<std::pair<std::uint64_t, const AgentSessionIdentity*>> ended;
  for (const auto& [key, entry] : sessions_) {
    if (entry.phase == SessionPhase::kEnded) ended.emplace_back(entry.last_sequence, &key);
  }
  if (ended.size() <= kMaxEndedSessions) return;
  std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AgentSessionIdentity> doomed;
  for (std::size_t i = 0; i + kMaxEndedSessions < ended.size(); ++i) doomed.push_back(*ended[i].second);
  for (const auto& key : doomed) sessions_.erase(key);
}

std::shared_ptr<ObservedAgentSessionsState> new_observed_agent_sessions_state() {
  return std::make_shared<ObservedAgentSessionsState>();
}

boost::asio::awaitable<void> observe_hook_event(AppHandle app, std::string provider, std::string session_id,
                                                std::optional<SessionPhase> phase,
                                                std::optional<TerminalContext> terminal) {
  const AppHandle handle = app;
  auto state = handle.try_state<ObservedAgentSessionsState>();
  if (!state) co_return;
  bool changed = false;
  {
    auto guard = co_await state->lock.write();
    changed = state->sessions.observe(provider, session_id, phase, std::move(terminal), now_seconds());
  }
  if (changed) emit_changed(handle);
}

boost::asio::awaitable<void> remove_observed_hook_session(AppHandle app, std::string provider,
                                                          std::string session_id) {
  const AppHandle handle = app;
  auto state = handle.try_state<ObservedAgentSessionsState>();
  if (!state) co_return;
  bool changed = false;
  {
    auto guard = co_await state->lock.write();
    changed = state->sessions.remove(provider, session_id);
  }
  if (changed) emit_changed(handle);
}

boost::asio::awaitable<std::vector<ObservedAgentSession>> snapshot_observed_sessions(AppHandle app) {
  const AppHandle handle = app;
  std::vector<ObservedAgentSession> out;
  auto state = handle.try_state<ObservedAgentSessionsState>();
  if (!state) co_return out;
  bool ended = false;
  {
    auto guard = co_await state->lock.write();
    ended = state->sessions.end_gone_sessions(terminal_gone, now_seconds());
    out.reserve(state->sessions.sessions().size());
    for (const auto& [key, entry] : state->sessions.sessions()) out.push_back(entry);
  }
  if (ended) emit_changed(handle);
  co_return out;
}

}  // namespace app_lib::agent_session_conversation::observed
