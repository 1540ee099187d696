// Shared by the runtime tests: a small runtime on a manual clock, and a bounded spin
// for waiting on another thread's progress without sleeping, and a yield to the other ready tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"

namespace base::rt::testing {

struct TestRuntime {
  explicit TestRuntime(std::size_t workers = 2)
      : rt(RuntimeOptions{.worker_threads = workers, .clock = clock}) {}
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime rt;
};

// Yields until `done()` holds; gives up (false) after 20 s so a broken test fails
// instead of hanging.
template <class F>
[[nodiscard]] bool spin_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Lets every other ready task of the executor run once before the caller goes on.
inline boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace base::rt::testing
