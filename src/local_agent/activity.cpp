// Session admissions and the settings copy.
#include "app_lib/local_agent/activity.h"

#include "app_lib/app_handle.h"
#include "base/text.h"

namespace app_lib::local_agent {
namespace {

[[nodiscard]] base::Result<std::string> admissible(std::string_view session_id, const SessionActivityState& state) {
  const std::string_view id = base::text::trim(session_id);
  if (id.empty()) return base::fail("Local agent session id is empty");
  const auto turns = state.running_turns.find(id);
  if (state.sessions_under_mutation.contains(id) || (turns != state.running_turns.end() && turns->second != 0)) {
    return base::fail("Local agent session is busy: " + std::string(id));
  }
  return std::string(id);
}

}  // namespace

SessionActivity& session_activity() {
  static SessionActivity activity;
  return activity;
}

base::Result<ActiveSessionTurnGuard> begin_session_turn(std::string_view session_id) {
  auto& activity = session_activity();
  std::lock_guard lock(activity.mu);
  auto id = admissible(session_id, activity.state);
  if (!id) return std::unexpected(std::move(id.error()));
  ++activity.state.running_turns[*id];
  return ActiveSessionTurnGuard(std::move(*id));
}

base::Result<SessionMutationGuard> begin_session_mutation(std::string_view session_id) {
  auto& activity = session_activity();
  std::lock_guard lock(activity.mu);
  auto id = admissible(session_id, activity.state);
  if (!id) return std::unexpected(std::move(id.error()));
  activity.state.sessions_under_mutation.insert(*id);
  return SessionMutationGuard(std::move(*id));
}

void ActiveSessionTurnGuard::release() noexcept {
  if (session_id_.empty()) return;
  auto& activity = session_activity();
  std::lock_guard lock(activity.mu);
  auto it = activity.state.running_turns.find(session_id_);
  if (it != activity.state.running_turns.end()) {
    if (it->second <= 1) {
      activity.state.running_turns.erase(it);
    } else {
      --it->second;
    }
  }
  session_id_.clear();
}

ActiveSessionTurnGuard& ActiveSessionTurnGuard::operator=(ActiveSessionTurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    other.session_id_.clear();
  }
  return *this;
}

ActiveSessionTurnGuard::~ActiveSessionTurnGuard() { release(); }

void SessionMutationGuard::release() noexcept {
  if (session_id_.empty()) return;
  auto& activity = session_activity();
  std::lock_guard lock(activity.mu);
  activity.state.sessions_under_mutation.erase(session_id_);
  session_id_.clear();
}

SessionMutationGuard& SessionMutationGuard::operator=(SessionMutationGuard&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    other.session_id_.clear();
  }
  return *this;
}

SessionMutationGuard::~SessionMutationGuard() { release(); }

base::Result<llm::LlmConfig> active_llm_config(const AppHandle& app) {
  auto state = app.try_state<llm::LlmConfigState>();
  if (!state) return base::fail("LLM state is not available");
  return state->get();
}

}  // namespace app_lib::local_agent
