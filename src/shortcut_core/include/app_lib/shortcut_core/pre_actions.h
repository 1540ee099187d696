// Preparation steps of a shortcut workflow (wake an application, verify the frontmost
// one, send a system hotkey, wait) and the bounded blocking-pool helper they run on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/runtime/cancel.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace app_lib::shortcut {

inline constexpr std::uint64_t kMaxWaitStepMs = 30000;
// The frontmost check after a wake retries for at most this long.
inline constexpr std::uint64_t kWakeVerifyLimitMs = 1500;
// The outer limit of a frontmost check is its own time-out plus this margin.
inline constexpr std::uint64_t kVerifyFrontmostMarginMs = 500;

inline constexpr std::string_view kRunKeyflowRefused = "Smart Key preflight requires shortcut workflow app context";
inline constexpr std::string_view kWaitTooLong = "wait step must be 30000ms or less";

using murmex_text_injection::types::TuiCarrierApp;

// The text-injection layer's identity of a configured application; never fails.
[[nodiscard]] TuiCarrierApp to_desktop_carrier(const ShortcutAppTarget& app);

// The desktop calls of the preparation steps. Both block their thread and are only
// called on the blocking pool; implementations are thread-safe.
class PreparationDesktop {
 public:
  virtual ~PreparationDesktop() = default;
  // Activates the application (launching it when needed); the focus error's text on failure.
  [[nodiscard]] virtual base::Status wake_carrier_app(const TuiCarrierApp& app) = 0;
  // Checks that the application is frontmost (and, with keywords, its front window
  // title), retrying within `timeout_ms`; the last error text on failure.
  [[nodiscard]] virtual base::Status verify_frontmost_terminal_with_timeout(const TuiCarrierApp& app,
                                                                            const std::vector<std::string>& keywords,
                                                                            std::uint64_t timeout_ms) = 0;
};

// The desktop calls over the text-injection layer with `host` (its desktop focus layer
// decides; on Linux every call answers the unsupported-platform focus error).
[[nodiscard]] std::shared_ptr<PreparationDesktop> make_injection_preparation_desktop(murmex_text_injection::Host host);

struct SystemHotkeyRequest {
  std::string shortcut;
  SystemHotkeyBehavior behavior = SystemHotkeyBehavior::SinglePress;
  bool wait_for_trigger_release = false;
  std::uint64_t timeout_ms = 0;
  std::uint64_t debounce_ms = 0;
  friend bool operator==(const SystemHotkeyRequest&, const SystemHotkeyRequest&) = default;
};

// The system hotkey service of the desktop integration: normalises the hotkey text,
// waits for the trigger keys to be released when asked (at most `timeout_ms`), sleeps
// the debounce and posts the hotkey once or twice. Called from runtime tasks.
class SystemHotkeyService {
 public:
  virtual ~SystemHotkeyService() = default;
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> send_system_hotkey(const AppHandle& app,
                                                                              SystemHotkeyRequest request) = 0;
};

// The product's hotkey service is system_input::make_system_hotkey_service
// (app_lib/shortcut_core/system_input.h).

// Blocking jobs that outlived their caller: abandoned at their time limit or when the
// step waiting for them was cancelled. They run to their end on the blocking pool and
// their result is dropped. Also counts the waits in progress. Thread-safe counters.
class BlockingJobLedger {
 public:
  // Jobs whose waiter has not yet taken their result or given up on them.
  [[nodiscard]] std::uint64_t waiting() const noexcept { return waiting_.load(); }
  void note_wait_started() noexcept { waiting_.fetch_add(1); }
  void note_wait_ended() noexcept { waiting_.fetch_sub(1); }

  // Every job ever abandoned.
  [[nodiscard]] std::uint64_t abandoned() const noexcept { return abandoned_.load(); }
  // Abandoned jobs still running on the blocking pool.
  [[nodiscard]] std::uint64_t abandoned_running() const noexcept { return running_.load(); }

  void note_abandoned() noexcept {
    abandoned_.fetch_add(1);
    running_.fetch_add(1);
  }
  void note_abandoned_finished() noexcept { running_.fetch_sub(1); }

 private:
  std::atomic<std::uint64_t> abandoned_{0};
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> waiting_{0};
};

// What the preparation steps run on; managed state (see register_pre_actions_module).
struct PreparationServices {
  std::shared_ptr<PreparationDesktop> desktop;
  std::shared_ptr<SystemHotkeyService> hotkeys;
  std::shared_ptr<BlockingJobLedger> ledger = std::make_shared<BlockingJobLedger>();
};

// Runs `job` on `runtime`'s blocking pool and waits at most `timeout_ms` (on the
// runtime's clock; a limit beyond the clock's range waits without one). Gives the job's
// own result; "<label> timed out" at the limit (the job runs on, abandoned: counted in
// `ledger` and logged at warning with its label); the join failure's text when the job
// threw. A caller cancelled while waiting abandons the job the same way.
[[nodiscard]] boost::asio::awaitable<base::Status> run_blocking_with_timeout(base::rt::Runtime& runtime,
                                                                            std::shared_ptr<BlockingJobLedger> ledger,
                                                                            std::string label,
                                                                            std::uint64_t timeout_ms,
                                                                            std::function<base::Status()> job);

// Above 30000 ms: kWaitTooLong at once; 0: success without a timer; else a sleep on the
// runtime clock.
[[nodiscard]] boost::asio::awaitable<base::Status> wait_bounded(base::rt::Runtime& runtime, std::uint64_t millis);

// One step outside a shortcut workflow (the keyflow executor's preflight): a
// "run_keyflow" step fails with kRunKeyflowRefused; any other runs with no activation mode.
[[nodiscard]] boost::asio::awaitable<base::Status> execute_preparation_step(const AppHandle& app,
                                                                           ShortcutWorkflowStep step);

// One step of a shortcut workflow whose action has `activation_mode`: wake_app (wake,
// then verify for at most 1500 ms, all within timeoutMs, then waitMs), verify_frontmost
// (within timeoutMs + 500), send_system_hotkey (never waiting for the trigger release of
// a long-press action), wait; run_keyflow refused; delivery steps succeed at once.
[[nodiscard]] boost::asio::awaitable<base::Status> execute_preparation_step_in_context(
    const AppHandle& app, ShortcutWorkflowStep step, std::optional<VoiceShortcutActivationMode> activation_mode);

// execute_preparation_step_in_context raced against the cancellation of its action:
// Cancelled as soon as `cancelled` fires, whatever the step was waiting for (a blocking
// job it started runs on, abandoned).
[[nodiscard]] boost::asio::awaitable<std::expected<base::Status, base::rt::Cancelled>>
execute_preparation_step_until_cancelled(const AppHandle& app, ShortcutWorkflowStep step,
                                         std::optional<VoiceShortcutActivationMode> activation_mode,
                                         base::rt::CancellationToken cancelled);

}  // namespace app_lib::shortcut
