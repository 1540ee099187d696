#include "base/runtime/mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/oneshot.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;

using testing::yield_once;

awaitable<void> hold_until(AsyncMutex& mutex, OneshotReceiver<int> release) {
  auto guard = co_await mutex.lock();
  (void)co_await release.recv();  // guard held across the wait
}

struct Order {
  std::mutex mu;
  std::vector<int> ids;
};

awaitable<void> lock_and_record(AsyncMutex& mutex, Order& order, int id) {
  auto guard = co_await mutex.lock();
  {
    std::lock_guard lock(order.mu);
    order.ids.push_back(id);
  }
  co_await yield_once();  // still holding: the next waiter must not slip in
}

awaitable<void> increment_slowly(AsyncMutex& mutex, int& counter, int times) {
  for (int n = 0; n < times; ++n) {
    auto guard = co_await mutex.lock();
    const int seen = counter;
    co_await yield_once();
    counter = seen + 1;
  }
}

// The holder keeps the guard across a co_await while waiters queue up one by one;
// they then get the lock strictly in arrival order. One waiter gives up (aborted)
// and leaves the queue without breaking the order of the rest.
TEST(AsyncMutex, WaitersAcquireInArrivalOrderWhileGuardIsHeldAcrossAwait) {
  TestRuntime t(4);
  AsyncMutex mutex;
  Order order;
  auto [release_tx, release_rx] = oneshot<int>();

  auto holder = t.rt.spawn(hold_until(mutex, std::move(release_rx)));
  ASSERT_TRUE(spin_until([&] { return !mutex.try_lock().has_value(); }));

  constexpr int kWaiters = 6;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(t.rt.spawn(lock_and_record(mutex, order, i)));
    ASSERT_TRUE(spin_until([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  waiters[2].abort();
  ASSERT_TRUE(spin_until([&] { return mutex.waiters() == kWaiters - 1; }));
  EXPECT_TRUE(waiters[2].blocking_join().error().is_aborted());

  ASSERT_TRUE(release_tx.send(0));
  EXPECT_TRUE(holder.blocking_join());
  for (int i = 0; i < kWaiters; ++i) {
    if (i != 2) {
      EXPECT_TRUE(waiters[static_cast<std::size_t>(i)].blocking_join());
    }
  }
  EXPECT_EQ(order.ids, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndCoroutines) {
  TestRuntime t(4);
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(t.rt.spawn(increment_slowly(mutex, counter, 500)));
  }
  std::thread thread([&] {
    for (int n = 0; n < 500; ++n) {
      auto guard = mutex.blocking_lock();
      ++counter;
    }
  });
  thread.join();
  for (auto& task : tasks) EXPECT_TRUE(task.blocking_join());
  EXPECT_EQ(counter, 2500);
}

}  // namespace
}  // namespace base::rt
