#include "base/runtime/timeout.h"

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::rt::detail {

boost::asio::awaitable<RaceEnd> race_erased(boost::asio::awaitable<void> op, boost::asio::awaitable<void> stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto done = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                               asio::co_spawn(ex, std::move(stop), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return RaceEnd{std::get<0>(done)[0], std::get<1>(done), std::get<2>(done)};
}

}  // namespace base::rt::detail
