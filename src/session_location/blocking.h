// Blocking work of the session location moved off the async workers: the tools it runs
// (tmux, cmux, wezterm, osascript) and desktop activation wait on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "base/runtime/runtime.h"

namespace app_lib::session_location::detail {

// Runs `fn` (answering a base::Result or base::Status) on the blocking pool and awaits
// it; a job that failed or was stopped answers `join_label` followed by the cause.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_worker(const AppHandle& app, std::string join_label, F fn) {
  using R = std::invoke_result_t<F&>;
  const std::string label = std::move(join_label);
  auto handle = app.runtime().spawn_blocking_handle(std::move(fn));
  auto outcome = co_await handle.join();
  if (!outcome) co_return R(std::unexpected(label + outcome.error().message));
  co_return std::move(*outcome);
}

// The same for a job answering a plain value: `fallback` when it failed or was stopped.
template <class F, class T = std::invoke_result_t<F&>>
boost::asio::awaitable<T> off_worker_or(const AppHandle& app, F fn, T fallback) {
  const T otherwise = std::move(fallback);
  auto handle = app.runtime().spawn_blocking_handle(std::move(fn));
  auto outcome = co_await handle.join();
  if (!outcome) co_return otherwise;
  co_return std::move(*outcome);
}

}  // namespace app_lib::session_location::detail
