#include "base/runtime/mpsc.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;
using Item = std::pair<int, int>;  // producer, sequence

awaitable<void> send_range(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await tx.send(i));
}

awaitable<bool> recv_some(Receiver<int> rx) { co_return (co_await rx.recv()).has_value(); }

awaitable<int> send_back(Sender<std::unique_ptr<int>> tx, int value) {
  auto sent = co_await tx.send(std::make_unique<int>(value));
  co_return sent ? -1 : *sent.error().value;
}

awaitable<void> send_items(Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    Item item{producer, i};  // named: a braced temporary inside co_await is destroyed twice by g++ 12
    EXPECT_TRUE(co_await tx.send(std::move(item)));
  }
}

// Checks each producer's items arrive in order; returns the next expected sequence.
awaitable<std::vector<int>> drain_in_order(Receiver<Item>& rx, int producers) {
  std::vector<int> expected(static_cast<std::size_t>(producers), 0);
  while (auto item = co_await rx.recv()) {
    auto& next = expected[static_cast<std::size_t>(item->first)];
    EXPECT_EQ(item->second, next) << "producer " << item->first;
    next = item->second + 1;
  }
  co_return expected;
}

awaitable<int> count_until_closed(Receiver<int>& rx) {
  int n = 0;
  while (co_await rx.recv()) ++n;
  co_return n;
}

TEST(BoundedChannel, TrySendReportsFullThenClosedAndGivesTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(*full.error().value, 3);

  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(*closed.error().value, 4);
  auto blocking = tx.blocking_send(std::make_unique<int>(5));
  ASSERT_FALSE(blocking);
  EXPECT_EQ(*blocking.error().value, 5);
}

TEST(BoundedChannel, SendWaitsWhileFullAndKeepsOrder) {
  TestRuntime t;
  auto [tx, rx] = channel<int>(2);
  auto producer = t.rt.spawn(send_range(tx, 6));
  ASSERT_TRUE(spin_until([&] { return rx.size() == 2; }));
  EXPECT_FALSE(producer.is_finished());  // it cannot finish before we receive

  std::vector<int> got;
  for (int i = 0; i < 6; ++i) got.push_back(rx.blocking_recv().value());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(producer.blocking_join());
}

TEST(BoundedChannel, ReceiverSeesClosedOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);  // tx2 is still there
  ASSERT_TRUE(tx2.try_send(3));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().value(), 3);  // queued items outlive the senders
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST(BoundedChannel, WaitingReceiverWakesWithClosedWhenLastSenderGoes) {
  TestRuntime t;
  auto [tx, rx] = channel<int>(1);
  auto consumer = t.rt.spawn(recv_some(std::move(rx)));
  { auto gone = std::move(tx); }
  auto got = consumer.blocking_join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(BoundedChannel, WaitingSenderGetsItsValueBackWhenReceiverGoes) {
  TestRuntime t;
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto producer = t.rt.spawn(send_back(tx, 7));
  { auto gone = std::move(rx); }
  EXPECT_EQ(producer.blocking_join().value(), 7);
}

TEST(BoundedChannel, CloseRefusesSendsButDrainsQueue) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send(2).error().is_closed());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

// Producers on plain threads and on coroutines, one coroutine consumer: every item
// arrives once, each producer's items in order.
TEST(BoundedChannel, ManyProducersAcrossThreadsAndCoroutines) {
  TestRuntime t(4);
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  auto [tx, rx] = channel<Item>(8);
  std::vector<std::thread> threads;
  std::vector<JoinHandle<void>> tasks;
  for (int p = 0; p < kProducers; ++p) {
    if (p % 2 == 0) {
      threads.emplace_back([p, tx = tx] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
      });
    } else {
      tasks.push_back(t.rt.spawn(send_items(tx, p, kItems)));
    }
  }
  { auto gone = std::move(tx); }
  auto next = t.rt.block_on(drain_in_order(rx, kProducers));
  EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
  for (auto& thread : threads) thread.join();
  for (auto& task : tasks) EXPECT_TRUE(task.blocking_join());
}

TEST(UnboundedChannel, SendNeverWaitsAndClosesLikeBounded) {
  TestRuntime t;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([tx = tx] {
      for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rx.size(), 30000u);  // nobody received yet: nothing waited
  { auto gone = std::move(tx); }
  auto count = t.rt.block_on(count_until_closed(rx));
  EXPECT_EQ(count, 30000);

  auto [tx2, rx2] = unbounded_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx2); }
  auto refused = tx2.send(std::make_unique<int>(9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().value, 9);
}

// A burst of thousands of queued items (a hook storm's envelopes) leaves the queue's room
// behind only while it is needed: drained, the channel is back to a small ring, and items
// queued in the meantime keep their order through every shrink.
TEST(UnboundedChannel, QueueStorageShrinksOnceABurstIsDrained) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_GE(rx.storage_capacity(), 5000u);
  for (int i = 0; i < 4990; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_LE(rx.storage_capacity(), 64u);
  for (int i = 5000; i < 5100; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 4990; i < 5100; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_LE(rx.storage_capacity(), 64u);
  // A steady depth within that room never reallocates.
  const std::size_t kept = rx.storage_capacity();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(tx.send(i));
    ASSERT_TRUE(tx.send(i));
    ASSERT_TRUE(rx.try_recv());
    ASSERT_TRUE(rx.try_recv());
    ASSERT_EQ(rx.storage_capacity(), kept);
  }
}

}  // namespace
}  // namespace base::rt
