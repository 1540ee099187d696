// The managed Codex app-server runtime: one slot behind a FIFO lock and the bounded exit
// shutdown.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/codex_runtime/manager.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/runtime/timeout.h"

namespace app_lib::codex_runtime {
namespace {

constexpr base::log::Target kCodexRuntimeManagerLog{"app_lib::codex_runtime"};
boost::asio::awaitable<bool> bounded_shutdown(base::rt::Clock& clock, CodexRuntimeManager& manager,
                                              std::chrono::steady_clock::duration grace) {
  auto done = co_await base::rt::timeout(clock, grace, manager.shutdown());
  co_return done.has_value();
}

std::string capped_text() {
  return "Codex app-server connection lost " + std::to_string(CodexRuntimeManager::kMaxReplacements) +
         " times in a row; switch Codex off and on to try again";
}

}  // namespace

boost::asio::awaitable<base::Status> CodexRuntimeManager::ensure_started() {
  auto guard = co_await mutex_.lock();
  // Past the cap nothing is started again until Codex is switched off (a shutdown).
  if (capped_) co_return base::fail(capped_text());
  if (runtime_ && !runtime_->connected()) {
    // The server died, hung up or stopped answering: this runtime can answer nothing
    // any more. It is replaced by a fresh start (which connects to a live server or
    // spawns one; a server of ours is stopped with the runtime), a bounded number of
    // times in a row.
    std::shared_ptr<CodexAppServerRuntime> dead = std::move(runtime_);
    runtime_.reset();
    {
      std::lock_guard lock(stopping_mu_);
      if (held_ == dead) held_.reset();
      stopping_.push_back(dead);
    }
    kCodexRuntimeManagerLog.warn("[CodexRuntime] app-server connection lost or not answering; replacing the runtime");
    co_await dead->shutdown();
    {
      std::lock_guard lock(stopping_mu_);
      std::erase(stopping_, dead);
    }
    if (replacements_ >= kMaxReplacements) {
      capped_ = true;
      co_return base::fail(capped_text());
    }
    ++replacements_;
  }
  if (runtime_) co_return base::Status{};
  // A Codex that cannot start (missing, broken) is not spawned again in a loop: each
  // failure waits out its back-off, and every call meanwhile hears why.
  if (next_start_ && now() < *next_start_) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*next_start_ - now());
    co_return base::fail(start_error_ + "; the Codex app-server is started again in " + std::to_string(left.count()) +
                         " s");
  }
  auto started = co_await starter_();
  if (!started) {
    start_error_ = started.error().display();
    start_backoff_ = start_backoff_ == std::chrono::steady_clock::duration{}
                         ? std::chrono::steady_clock::duration(kFirstStartBackoff)
                         : std::min<std::chrono::steady_clock::duration>(start_backoff_ * 2, kMaxStartBackoff);
    next_start_ = now() + start_backoff_;
    kCodexRuntimeManagerLog.warn("[CodexRuntime] app-server start failed: {}; next start in {} s", start_error_,
                                 std::chrono::duration_cast<std::chrono::seconds>(start_backoff_).count());
    // A start that fails right after a lost connection (the server still wedged, or
    // gone for good) belongs to the same run of losses: the cap bounds it too.
    if (replacements_ > 0) {
      if (replacements_ >= kMaxReplacements) {
        capped_ = true;
      } else {
        ++replacements_;
      }
    }
    co_return base::fail(started.error().display());
  }
  kCodexRuntimeManagerLog.info("[CodexRuntime] managed app-server ready listen_url={}", (*started)->listen_url());
  start_backoff_ = {};
  next_start_.reset();
  runtime_ = std::move(*started);
  std::lock_guard lock(stopping_mu_);
  held_ = runtime_;
  co_return base::Status{};
}

boost::asio::awaitable<void> CodexRuntimeManager::shutdown() {
  std::shared_ptr<CodexAppServerRuntime> runtime;
  {
    auto guard = co_await mutex_.lock();
    runtime = std::move(runtime_);
    runtime_.reset();
    replacements_ = 0;
    capped_ = false;
    start_backoff_ = {};
    next_start_.reset();
  }
  if (!runtime) co_return;
  {
    std::lock_guard lock(stopping_mu_);
    if (held_ == runtime) held_.reset();
    stopping_.push_back(runtime);
  }
  kCodexRuntimeManagerLog.info("[CodexRuntime] shutting down managed app-server");
  co_await runtime->shutdown();
  std::lock_guard lock(stopping_mu_);
  std::erase(stopping_, runtime);
}

boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> CodexRuntimeManager::list_session_summaries() {
  if (auto started = co_await ensure_started(); !started) co_return std::unexpected(started.error());
  auto guard = co_await mutex_.lock();
  if (!runtime_) co_return base::fail(std::string(kRuntimeStoppedBeforeRequest));
  auto listed = co_await runtime_->list_session_summaries();
  if (!listed) co_return base::fail(listed.error().display());
  if (runtime_->connected()) replacements_ = 0;
  co_return std::move(*listed);
}

boost::asio::awaitable<base::Result<HistorySnapshot>> CodexRuntimeManager::read_session_history(
    std::string session_id) {
  if (auto started = co_await ensure_started(); !started) co_return std::unexpected(started.error());
  auto guard = co_await mutex_.lock();
  if (!runtime_) co_return base::fail(std::string(kRuntimeStoppedBeforeRequest));
  auto history = co_await runtime_->read_session_history(std::move(session_id));
  if (!history) co_return base::fail(history.error().display());
  if (runtime_->connected()) replacements_ = 0;
  co_return std::move(*history);
}

bool CodexRuntimeManager::running() {
  auto guard = mutex_.try_lock();
  return guard && runtime_ != nullptr;
}

void CodexRuntimeManager::kill_servers() noexcept {
  {
    std::lock_guard lock(stopping_mu_);
    if (held_) held_->kill_server();
    for (const auto& runtime : stopping_) runtime->kill_server();
  }
  if (kill_spawned_) kill_spawned_();
}

std::shared_ptr<CodexRuntimeManager> new_codex_runtime_state(std::shared_ptr<CodexIntegration> codex,
                                                             base::rt::Clock* clock) {
  return std::make_shared<CodexRuntimeManager>([codex] { return codex->start_runtime(); },
                                               [codex] { codex->kill_spawned_servers(); }, clock);
}

std::chrono::steady_clock::time_point CodexRuntimeManager::now() const {
  return clock_ != nullptr ? clock_->now() : std::chrono::steady_clock::now();
}

void shutdown_for_exit(base::rt::Runtime& runtime, base::rt::Clock& clock, CodexRuntimeManager& manager,
                       std::chrono::steady_clock::duration grace) {
  if (!runtime.block_on(bounded_shutdown(clock, manager, grace))) {
    kCodexRuntimeManagerLog.warn("[CodexRuntime] app-server shutdown took longer than {} ms; killing it",
              std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    manager.kill_servers();
  }
}

}  // namespace app_lib::codex_runtime
