// CodexRuntimeManager: at most one managed Codex app-server runtime per process,
// started on demand (start-up reconciliation, enabling Codex, the first Codex listing or
// history read) and stopped when Codex is switched off and at exit.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/codex_runtime/integration.h"
#include "base/error.h"
#include "base/runtime/mutex.h"

namespace base::rt {
class Clock;
class Runtime;
}  // namespace base::rt

namespace app_lib::codex_runtime {

// The four states of the slot: Idle, Starting (the lock held by a start), Running,
// Stopping (a runtime taken out of the slot and being shut down; a new start may
// already run beside it).
class CodexRuntimeManager {
 public:
  using Starter =
      std::function<boost::asio::awaitable<std::expected<std::shared_ptr<CodexAppServerRuntime>, TovikError>>()>;

  // `kill_spawned` ends every server the starter's side spawned (see kill_servers).
  // `clock` times the back-off between failed starts (none: the machine's steady clock).
  explicit CodexRuntimeManager(Starter starter, std::function<void()> kill_spawned = {},
                               base::rt::Clock* clock = nullptr)
      : starter_(std::move(starter)), kill_spawned_(std::move(kill_spawned)), clock_(clock) {}

  // Succeeds at once when a runtime is held and still connected; a held runtime whose
  // connection ended (or whose server left a request unanswered) is shut down and
  // replaced, at most kMaxReplacements times in a row (a request that succeeds on a
  // connected runtime resets the count; past it every call fails at once with "Codex
  // app-server connection lost <n> times in a row; ..." until a shutdown). Otherwise
  // starts one holding the FIFO lock for the whole start, so concurrent callers start
  // at most one. Error: the start error's display text (the slot stays empty). A failed
  // start is not tried again before its back-off has passed (kFirstStartBackoff, doubled
  // after each failure in a row up to kMaxStartBackoff; a start that succeeds and a
  // shutdown reset it): meanwhile every call fails at once with "<the start's error>;
  // the Codex app-server is started again in <n> s".
  [[nodiscard]] boost::asio::awaitable<base::Status> ensure_started();
  // Takes the runtime out of the slot under the lock and awaits its shutdown outside it.
  // Quiet when nothing runs.
  boost::asio::awaitable<void> shutdown();
  // ensure_started, then the runtime's listing under the lock. Errors: the start's or
  // the listing's text; "Codex app-server runtime stopped before the request" when a
  // shutdown emptied the slot in between.
  [[nodiscard]] boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> list_session_summaries();
  [[nodiscard]] boost::asio::awaitable<base::Result<HistorySnapshot>> read_session_history(std::string session_id);

  // Whether the slot holds a runtime now (no lock wait; false while a start holds it).
  [[nodiscard]] bool running();
  // Kills the servers of the runtime held and of those being shut down (see
  // CodexAppServerRuntime::kill_server), and every other spawned one, without waiting
  // for the lock that a start or a request may hold for its whole bound.
  void kill_servers() noexcept;

  static constexpr int kMaxReplacements = 3;
  static constexpr std::chrono::seconds kFirstStartBackoff{1};
  static constexpr std::chrono::seconds kMaxStartBackoff{60};

 private:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;

  Starter starter_;
  std::function<void()> kill_spawned_;
  base::rt::Clock* clock_ = nullptr;
  // The last failed start and when the next one may run; guarded by mutex_.
  std::string start_error_;
  std::chrono::steady_clock::duration start_backoff_{};
  std::optional<std::chrono::steady_clock::time_point> next_start_;
  int replacements_ = 0;  // guarded by mutex_
  bool capped_ = false;   // guarded by mutex_: the cap was reached; cleared by shutdown
  base::rt::AsyncMutex mutex_;
  std::shared_ptr<CodexAppServerRuntime> runtime_;  // guarded by mutex_
  std::mutex stopping_mu_;
  std::shared_ptr<CodexAppServerRuntime> held_;  // runtime_ as seen without mutex_; guarded by stopping_mu_
  std::vector<std::shared_ptr<CodexAppServerRuntime>> stopping_;  // guarded by stopping_mu_
};

inline constexpr std::string_view kRuntimeStoppedBeforeRequest = "Codex app-server runtime stopped before the request";

// A manager with an empty slot whose runtimes come from the integration; `clock` as for
// the manager.
[[nodiscard]] std::shared_ptr<CodexRuntimeManager> new_codex_runtime_state(std::shared_ptr<CodexIntegration> codex,
                                                                         base::rt::Clock* clock = nullptr);

// The exit path: shutdown bounded by `grace` on `clock`; past it every spawned server
// is killed (kill_servers), whatever holds the lock, and the exit goes on. Blocks the calling (non-worker) thread.
inline constexpr std::chrono::seconds kExitShutdownGrace{5};
void shutdown_for_exit(base::rt::Runtime& runtime, base::rt::Clock& clock, CodexRuntimeManager& manager,
                       std::chrono::steady_clock::duration grace = kExitShutdownGrace);

}  // namespace app_lib::codex_runtime
