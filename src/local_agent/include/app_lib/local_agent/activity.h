// Admission on local agent sessions: at most one turn per session, and no turn while the
// session is cleared or deleted (nor a clear or delete while a turn runs). Also the copy
// of the language-model settings a turn works with.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/llm/config.h"
#include "base/error.h"

namespace app_lib::local_agent {

// The process-wide admissions, behind `session_activity()`'s mutex.
struct SessionActivityState {
  std::set<std::string, std::less<>> sessions_under_mutation;
  std::map<std::string, std::size_t, std::less<>> running_turns;
};

// The mutex and the state it guards, created on first use; a holder that failed while
// holding it leaves the sets as they stand for the next taker.
struct SessionActivity {
  std::mutex mu;
  SessionActivityState state;
};
[[nodiscard]] SessionActivity& session_activity();

// The admission of one turn on a session (the trimmed id); released when destroyed.
// Move-only, so a longer-lived holder can keep it.
class ActiveSessionTurnGuard {
 public:
  ActiveSessionTurnGuard(ActiveSessionTurnGuard&& other) noexcept : session_id_(std::move(other.session_id_)) {
    other.session_id_.clear();
  }
  ActiveSessionTurnGuard& operator=(ActiveSessionTurnGuard&& other) noexcept;
  ActiveSessionTurnGuard(const ActiveSessionTurnGuard&) = delete;
  ActiveSessionTurnGuard& operator=(const ActiveSessionTurnGuard&) = delete;
  ~ActiveSessionTurnGuard();
  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }

 private:
  friend base::Result<ActiveSessionTurnGuard> begin_session_turn(std::string_view session_id);
  explicit ActiveSessionTurnGuard(std::string id) : session_id_(std::move(id)) {}
  void release() noexcept;
  std::string session_id_;  // empty once moved from
};

// The admission of a clear or delete of a session; released when destroyed.
class SessionMutationGuard {
 public:
  SessionMutationGuard(SessionMutationGuard&& other) noexcept : session_id_(std::move(other.session_id_)) {
    other.session_id_.clear();
  }
  SessionMutationGuard& operator=(SessionMutationGuard&& other) noexcept;
  SessionMutationGuard(const SessionMutationGuard&) = delete;
  SessionMutationGuard& operator=(const SessionMutationGuard&) = delete;
  ~SessionMutationGuard();
  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }

 private:
  friend base::Result<SessionMutationGuard> begin_session_mutation(std::string_view session_id);
  explicit SessionMutationGuard(std::string id) : session_id_(std::move(id)) {}
  void release() noexcept;
  std::string session_id_;
};

// Errors (both): "Local agent session id is empty", "Local agent session is busy: <id>"
// while the session has a running turn or is under mutation.
[[nodiscard]] base::Result<ActiveSessionTurnGuard> begin_session_turn(std::string_view session_id);
[[nodiscard]] base::Result<SessionMutationGuard> begin_session_mutation(std::string_view session_id);

// A copy of the managed language-model settings, read under their lock. Error: "LLM
// state is not available" when the application does not hold them.
[[nodiscard]] base::Result<llm::LlmConfig> active_llm_config(const AppHandle& app);

}  // namespace app_lib::local_agent
