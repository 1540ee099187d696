// Preparation steps: the bounded blocking-pool helper, the bounded wait, the step
// executor with its two entries, and the product's desktop service.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut_core/pre_actions.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/runtime/timeout.h"
#include "murmex_text_injection/platform.h"

namespace app_lib::shortcut {
namespace {

constexpr base::log::Target kPreActionsLog{"app_lib::shortcut::pre_actions"};

using Clock = base::rt::Clock;

// The state one blocking job shares with the task waiting for it: whether the job has
// ended and whether its waiter has given up on it.
class BlockingJob {
 public:
  BlockingJob(std::string label, std::shared_ptr<BlockingJobLedger> ledger)
      : label_(std::move(label)), ledger_(std::move(ledger)) {}

  // On the blocking pool, once the job's function returned or threw.
  void ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    if (!abandoned_) return;
    ledger_->note_abandoned_finished();
    kPreActionsLog.info("[Drevan] Abandoned blocking job finished label={}", label_);
  }

  // The waiter gives up. A job that already ended is not counted: nothing is left running.
  void abandon(std::string_view why, std::uint64_t timeout_ms) {
    std::lock_guard lock(mu_);
    if (ended_ || abandoned_) return;
    abandoned_ = true;
    ledger_->note_abandoned();
    kPreActionsLog.warn("[Drevan] Blocking job abandoned label={} reason={} timeout_ms={} abandoned_running={}", label_, why,
              timeout_ms, ledger_->abandoned_running());
  }

 private:
  const std::string label_;
  const std::shared_ptr<BlockingJobLedger> ledger_;
  std::mutex mu_;
  bool ended_ = false;
  bool abandoned_ = false;
};

// Abandons the job when the waiting coroutine unwinds before it had the job's result
// (its task was cancelled or aborted).
struct AbandonOnUnwind {
  std::shared_ptr<BlockingJob> job;
  std::uint64_t timeout_ms = 0;
  bool settled = false;
  ~AbandonOnUnwind() {
    if (!settled) job->abandon("cancelled", timeout_ms);
  }
};

// Counts one wait in the ledger for as long as the waiting coroutine holds it.
class CountedWait {
 public:
  explicit CountedWait(std::shared_ptr<BlockingJobLedger> counted) : ledger_(std::move(counted)) {
    ledger_->note_wait_started();
  }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
  ~CountedWait() { ledger_->note_wait_ended(); }

 private:
  std::shared_ptr<BlockingJobLedger> ledger_;
};

// The wrapper that runs on the pool; built outside any coroutine.
std::function<base::Status()> tracked(std::shared_ptr<BlockingJob> state, std::function<base::Status()> job) {
  return [state = std::move(state), job = std::move(job)]() -> base::Status {
    struct Ended {
      BlockingJob& job;
      ~Ended() { job.ended(); }
    } ended{*state};
    return job();
  };
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The deadline `timeout_ms` after `now`, none when it lies beyond the clock's range.
std::optional<Clock::TimePoint> deadline_after(Clock::TimePoint now, std::uint64_t timeout_ms) {
  using std::chrono::milliseconds;
  const auto left = std::chrono::duration_cast<milliseconds>(Clock::TimePoint::max() - now).count();
  if (left <= 0 || timeout_ms >= static_cast<std::uint64_t>(left)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::Duration>(milliseconds(static_cast<milliseconds::rep>(timeout_ms)));
}

std::function<base::Status()> wake_job(std::shared_ptr<PreparationDesktop> desktop, TuiCarrierApp carrier,
                                       std::uint64_t verify_ms) {
  return [desktop = std::move(desktop), carrier = std::move(carrier), verify_ms]() -> base::Status {
    if (auto woken = desktop->wake_carrier_app(carrier); !woken) return woken;
    return desktop->verify_frontmost_terminal_with_timeout(carrier, {}, verify_ms);
  };
}

std::function<base::Status()> verify_job(std::shared_ptr<PreparationDesktop> desktop, TuiCarrierApp carrier,
                                         std::vector<std::string> keywords, std::uint64_t timeout_ms) {
  return [desktop = std::move(desktop), carrier = std::move(carrier), keywords = std::move(keywords),
          timeout_ms]() -> base::Status {
    return desktop->verify_frontmost_terminal_with_timeout(carrier, keywords, timeout_ms);
  };
}

class InjectionPreparationDesktop final : public PreparationDesktop {
 public:
  explicit InjectionPreparationDesktop(murmex_text_injection::Host host) : host_(std::move(host)) {}
  base::Status wake_carrier_app(const TuiCarrierApp& app) override {
    return murmex_text_injection::platform::wake_carrier_app(app, host_);
  }
  base::Status verify_frontmost_terminal_with_timeout(const TuiCarrierApp& app, const std::vector<std::string>& keywords,
                                                      std::uint64_t timeout_ms) override {
    return murmex_text_injection::platform::verify_frontmost_terminal_with_timeout(app, keywords, timeout_ms, host_);
  }

 private:
  const murmex_text_injection::Host host_;
};

boost::asio::awaitable<base::Status> wake_app(const AppHandle& app, const PreparationServices& services,
                                              WakeAppStep step) {
  auto& runtime = app.runtime();
  const std::uint64_t verify_ms = std::clamp<std::uint64_t>(step.timeout_ms, 1, kWakeVerifyLimitMs);
  auto job = wake_job(services.desktop, to_desktop_carrier(step.app), verify_ms);
  auto ledger = services.ledger;
  std::string label = "Wake app";
  const std::uint64_t limit = step.timeout_ms;
  auto woken = co_await run_blocking_with_timeout(runtime, std::move(ledger), std::move(label), limit, std::move(job));
  if (!woken) co_return woken;
  if (!step.wait_ms) co_return base::Status{};
  const std::uint64_t wait_ms = *step.wait_ms;
  co_return co_await wait_bounded(runtime, wait_ms);
}

boost::asio::awaitable<base::Status> verify_frontmost(const AppHandle& app, const PreparationServices& services,
                                                      VerifyFrontmostStep step) {
  const std::uint64_t limit = saturating_add(step.timeout_ms, kVerifyFrontmostMarginMs);
  auto job = verify_job(services.desktop, to_desktop_carrier(step.app), std::move(step.title_keywords), step.timeout_ms);
  auto ledger = services.ledger;
  std::string label = "Verify frontmost app";
  co_return co_await run_blocking_with_timeout(app.runtime(), std::move(ledger), std::move(label), limit,
                                               std::move(job));
}

}  // namespace

TuiCarrierApp to_desktop_carrier(const ShortcutAppTarget& app) {
  return TuiCarrierApp{.macos_bundle_id = app.macos_bundle_id,
                       .macos_app_name = app.macos_app_name,
                       .windows_exe = app.windows_exe,
                       .windows_app_user_model_id = app.windows_app_user_model_id,
                       .display_name = app.display_name};
}

std::shared_ptr<PreparationDesktop> make_injection_preparation_desktop(murmex_text_injection::Host host) {
  return std::make_shared<InjectionPreparationDesktop>(std::move(host));
}

boost::asio::awaitable<base::Status> run_blocking_with_timeout(base::rt::Runtime& runtime,
                                                              std::shared_ptr<BlockingJobLedger> ledger,
                                                              std::string label, std::uint64_t timeout_ms,
                                                              std::function<base::Status()> job) {
  const CountedWait counted{ledger};
  auto state = std::make_shared<BlockingJob>(label, std::move(ledger));
  auto handle = runtime.spawn_blocking_handle(tracked(state, std::move(job)));
  AbandonOnUnwind guard{state, timeout_ms};
  auto& clock = runtime.clock();
  const auto deadline = deadline_after(clock.now(), timeout_ms);
  std::optional<base::rt::JoinResult<base::Status>> outcome;
  if (timeout_ms == 0) {
    // No time at all: the job is not waited for, whatever it is doing.
  } else if (!deadline) {
    auto join = handle.join();
    outcome.emplace(co_await std::move(join));
  } else {
    auto join = handle.join();
    auto raced = co_await base::rt::timeout_at(clock, *deadline, std::move(join));
    if (raced) outcome.emplace(std::move(*raced));
  }
  guard.settled = true;
  if (!outcome) {
    state->abandon("timed out", timeout_ms);
    co_return std::unexpected(label + " timed out");
  }
  if (!*outcome) co_return std::unexpected(outcome->error().message);
  co_return std::move(**outcome);
}

boost::asio::awaitable<base::Status> wait_bounded(base::rt::Runtime& runtime, std::uint64_t millis) {
  if (millis > kMaxWaitStepMs) co_return std::unexpected(std::string(kWaitTooLong));
  if (millis == 0) co_return base::Status{};
  co_await base::rt::sleep(runtime.clock(), std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> execute_preparation_step(const AppHandle& app, ShortcutWorkflowStep step) {
  if (std::holds_alternative<RunKeyflowStep>(step)) co_return std::unexpected(std::string(kRunKeyflowRefused));
  co_return co_await execute_preparation_step_in_context(app, std::move(step), std::nullopt);
}

boost::asio::awaitable<base::Status> execute_preparation_step_in_context(
    const AppHandle& app, ShortcutWorkflowStep step, std::optional<VoiceShortcutActivationMode> activation_mode) {
  const auto services = app.state_ptr<PreparationServices>();
  if (auto* wake = std::get_if<WakeAppStep>(&step)) {
    WakeAppStep copy = *wake;
    co_return co_await wake_app(app, *services, std::move(copy));
  }
  if (auto* verify = std::get_if<VerifyFrontmostStep>(&step)) {
    VerifyFrontmostStep copy = *verify;
    co_return co_await verify_frontmost(app, *services, std::move(copy));
  }
  if (auto* hotkey = std::get_if<SendSystemHotkeyStep>(&step)) {
    // A held (long-press) action keeps its key down on purpose: never wait for its release.
    const bool long_press = activation_mode == VoiceShortcutActivationMode::LongPress;
    SystemHotkeyRequest request{hotkey->shortcut, hotkey->behavior, hotkey->wait_for_trigger_release && !long_press,
                                hotkey->timeout_ms, hotkey->debounce_ms};
    co_return co_await services->hotkeys->send_system_hotkey(app, std::move(request));
  }
  if (auto* wait = std::get_if<WaitStep>(&step)) {
    const std::uint64_t millis = wait->millis;
    co_return co_await wait_bounded(app.runtime(), millis);
  }
  if (std::holds_alternative<RunKeyflowStep>(step)) co_return std::unexpected(std::string(kRunKeyflowRefused));
  co_return base::Status{};  // delivery steps are run by the start flow
}

boost::asio::awaitable<std::expected<base::Status, base::rt::Cancelled>> execute_preparation_step_until_cancelled(
    const AppHandle& app, ShortcutWorkflowStep step, std::optional<VoiceShortcutActivationMode> activation_mode,
    base::rt::CancellationToken cancelled) {
  if (cancelled.is_cancelled()) co_return std::unexpected(base::rt::Cancelled{});
  auto op = execute_preparation_step_in_context(app, std::move(step), activation_mode);
  co_return co_await base::rt::with_cancellation(cancelled, std::move(op));
}

}  // namespace app_lib::shortcut
