// Racing an operation against a deadline or a cancellation token.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/cancel.h"
#include "base/runtime/clock.h"

namespace base::rt {

namespace detail {

// How a race ended: the side that finished first (0: the operation, 1: the stop) and
// the exception each side ended with, if any.
struct RaceEnd {
  std::size_t first = 0;
  std::exception_ptr op_error;
  std::exception_ptr stop_error;
};

// Runs `op` and `stop` side by side on the caller's executor; once one finishes (an
// exception counts as finishing) the other is cancelled and waited for. Compiled once
// for every result type: the typed race below only stores the operation's result.
boost::asio::awaitable<RaceEnd> race_erased(boost::asio::awaitable<void> op, boost::asio::awaitable<void> stop);

template <class T>
boost::asio::awaitable<void> store_result(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

// Whichever of `op` and `stop` finishes first decides; the other is cancelled.
template <class E, class T>
boost::asio::awaitable<std::expected<T, E>> race(boost::asio::awaitable<T> op, boost::asio::awaitable<void> stop) {
  if constexpr (std::is_void_v<T>) {
    auto raced = race_erased(std::move(op), std::move(stop));
    const RaceEnd end = co_await std::move(raced);
    if (end.first == 0) {
      if (end.op_error) std::rethrow_exception(end.op_error);
      co_return std::expected<void, E>{};
    }
    if (end.stop_error) std::rethrow_exception(end.stop_error);
    co_return std::unexpected(E{});
  } else {
    // Outlives both sides: race_erased returns only once both have finished.
    std::optional<T> result;
    auto stored = store_result(result, std::move(op));
    auto raced = race_erased(std::move(stored), std::move(stop));
    const RaceEnd end = co_await std::move(raced);
    if (end.first == 0) {
      if (end.op_error) std::rethrow_exception(end.op_error);
      co_return std::expected<T, E>(std::move(*result));
    }
    if (end.stop_error) std::rethrow_exception(end.stop_error);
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
