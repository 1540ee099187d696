// Racing an operation against a deadline or a cancellation token.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/cancel.h"
#include "base/runtime/clock.h"

namespace base::rt {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` and `stop` side by side on the caller's executor; whichever finishes
// first decides (an exception of `op` counts as finishing), the other is cancelled.
template <class E, class T>
boost::asio::awaitable<std::expected<T, E>> race(boost::asio::awaitable<T> op, boost::asio::awaitable<void> stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto done = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                                 asio::co_spawn(ex, std::move(stop), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(done)[0] == 0) {
      if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
      co_return std::expected<void, E>{};
    }
    if (std::get<2>(done)) std::rethrow_exception(std::get<2>(done));
    co_return std::unexpected(E{});
  } else {
    auto done = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, wrap_optional(std::move(op)), asio::deferred),
                    asio::co_spawn(ex, std::move(stop), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(done)[0] == 0) {
      if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
      co_return std::expected<T, E>(std::move(*std::get<2>(done)));
    }
    if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
    co_return std::unexpected(E{});
  }
}

}  // namespace detail

// Runs `op` until `deadline` on `clock`: its result, or Elapsed (op cancelled) when
// the deadline comes first. An exception of `op` propagates. Channel receives cut off
// this way leave their items in the channel.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Elapsed>> timeout_at(Clock& clock, Clock::TimePoint deadline,
                                                                           boost::asio::awaitable<T> op) {
  return detail::race<Elapsed>(std::move(op), clock.wait_until(deadline));
}

// timeout_at(clock, clock.now() + d, op).
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Clock::Duration d,
                                                                        boost::asio::awaitable<T> op) {
  return detail::race<Elapsed>(std::move(op), clock.wait_until(clock.now() + d));
}

// Runs `op` until `token` is cancelled: its result, or Cancelled (op cancelled).
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, Cancelled>> with_cancellation(const CancellationToken& token,
                                                                                    boost::asio::awaitable<T> op) {
  return detail::race<Cancelled>(std::move(op), token.cancelled());
}

}  // namespace base::rt
