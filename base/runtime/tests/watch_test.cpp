#include "base/runtime/watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;

// The value after the first change, or a negative code; then expects closed.
awaitable<int> first_change_then_closed(WatchReceiver<int> rx) {
  if (!co_await rx.changed()) co_return -1;
  const int seen = *rx.borrow();
  co_return (co_await rx.changed()) ? -2 : seen;
}

TEST(Watch, ReceiverSeesOnlyTheLatestValueOnce) {
  TestRuntime t;
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(*rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(t.rt.block_on(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());

  tx.send_modify([](int& v) { v += 40; });
  EXPECT_EQ(*rx.borrow_and_update(), 42);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, EveryWaitingReceiverWakesAndClosedAfterSendersGo) {
  TestRuntime t;
  auto [tx, rx] = watch<int>(0);
  std::vector<JoinHandle<int>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(t.rt.spawn(first_change_then_closed(tx.subscribe())));
  }
  ASSERT_TRUE(spin_until([&] { return tx.receiver_count() == 4; }));
  ASSERT_TRUE(tx.send(5));
  { auto gone = std::move(tx); }
  for (auto& waiter : waiters) EXPECT_EQ(waiter.blocking_join().value(), 5);
  EXPECT_TRUE(t.rt.block_on(rx.changed()));   // the unseen 5 first
  EXPECT_FALSE(t.rt.block_on(rx.changed()));  // then closed
}

TEST(Watch, SendWithoutReceiversFailsAndKeepsTheValue) {
  auto [tx, rx] = watch<int>(1);
  { auto gone = std::move(rx); }
  auto sent = tx.send(2);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), 2);
  EXPECT_EQ(*tx.borrow(), 1);
}

}  // namespace
}  // namespace base::rt
