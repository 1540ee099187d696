// Bounded waits on the application's main-thread queue: work handed to the main thread
// from another thread, the caller blocked until its result, work not begun within the
// bound withdrawn. A status form and a value-carrying form over one implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace app_lib {

inline constexpr std::chrono::milliseconds kDefaultMainThreadWaitLimit{5000};
// Settings key of the bound on main-thread waits, in milliseconds.
inline constexpr std::string_view kMainThreadWaitLimitKey = "delivery_main_thread_wait_ms";

// The bound of the settings key (a positive number of milliseconds), else 5 s.
[[nodiscard]] std::chrono::milliseconds main_thread_wait_setting(const AppHandle& app);

namespace detail {
// Runs `work` on the main thread (inline when called there) and blocks until it has run
// or was withdrawn; `work` stores its own result. Success means it ran.
[[nodiscard]] base::Status run_main_thread_job(const AppHandle& app, std::string_view label,
                                               std::chrono::milliseconds limit, std::function<void()> work);
// How often the calling thread woke in its bounded waits so far (each return from sleeping
// on the job, whatever woke it).
[[nodiscard]] std::uint64_t main_thread_wait_wakeups() noexcept;
}  // namespace detail

// Runs `work` (returning base::Result<T>) on the application's main thread and blocks
// the calling thread (never an async worker) until its result. On the main thread it runs
// inline. The work's own error comes back unchanged. Work not begun within `limit` (timed
// on the runtime's clock) is withdrawn and never runs: "<label> main-thread result
// failed: timed out"; work already running is awaited. Other failures: "<label>
// main-thread dispatch failed: <cause>" and "<label> main-thread result failed:
// receiving on a closed channel".
template <class F>
[[nodiscard]] std::invoke_result_t<F&> run_on_main_thread_bounded_value(const AppHandle& app, std::string_view label,
                                                                        std::chrono::milliseconds limit, F work) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<std::optional<R>>();
  auto ran = detail::run_main_thread_job(app, label, limit,
                                         [slot, work = std::move(work)]() mutable { slot->emplace(work()); });
  if (!ran) return R(std::unexpected(std::move(ran.error())));
  return std::move(**slot);
}

// The status form.
[[nodiscard]] base::Status run_on_main_thread_bounded(const AppHandle& app, std::string_view label,
                                                      std::chrono::milliseconds limit,
                                                      std::function<base::Status()> work);

}  // namespace app_lib
