#include "base/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::TestRuntime;
using Kind = BroadcastRecvError::Kind;

awaitable<std::vector<std::string>> read_until_closed(BroadcastReceiver<std::string> rx) {
  std::vector<std::string> got;
  for (;;) {
    auto value = co_await rx.recv();
    if (!value) {
      EXPECT_TRUE(value.error().is_closed());
      co_return got;
    }
    got.push_back(*value);
  }
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLostThenGoesOnFromTheOldest) {
  auto [tx, slow] = broadcast<int>(4);
  auto fast = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tx.send(i).value(), 2u);
    fast_got.push_back(fast.try_recv().value());
  }
  EXPECT_EQ(fast_got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  EXPECT_EQ(slow.try_recv().error(), (BroadcastRecvError{Kind::kLagged, 6}));
  for (int want = 6; want < 10; ++want) EXPECT_EQ(slow.try_recv().value(), want);
  EXPECT_EQ(slow.try_recv().error().kind, Kind::kEmpty);

  // Falling behind again counts only what was lost since.
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(slow.try_recv().error(), (BroadcastRecvError{Kind::kLagged, 1}));
  EXPECT_EQ(slow.try_recv().value(), 11);
}

TEST(Broadcast, WaitingReceiversGetEveryValueThenClosed) {
  TestRuntime t;
  auto [tx, rx] = broadcast<std::string>(16);
  std::vector<JoinHandle<std::vector<std::string>>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(t.rt.spawn(read_until_closed(tx.subscribe())));
  }
  for (const char* word : {"a", "b", "c"}) ASSERT_TRUE(tx.send(word));
  { auto gone = std::move(tx); }
  for (auto& reader : readers) EXPECT_EQ(reader.blocking_join().value(), (std::vector<std::string>{"a", "b", "c"}));
  // The first receiver saw the same and then closed.
  EXPECT_EQ(t.rt.block_on(rx.recv()).value(), "a");
}

TEST(Broadcast, SendWithoutReceiversFailsWithTheValue) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(3).error(), 3);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(4).value(), 1u);
  EXPECT_EQ(late.try_recv().value(), 4);
}

// A burst of large values (hook envelopes reach 1 MiB) must not stay in memory once every
// receiver has it: a value goes with its last reader, or with a receiver that leaves
// without reading it.
TEST(Broadcast, HoldsAValueOnlyUntilEveryReceiverHasReadIt) {
  auto [tx, first] = broadcast<std::string>(8);
  auto second = tx.subscribe();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(std::string(1000, static_cast<char>('a' + i))));
  EXPECT_EQ(tx.held(), 5u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.try_recv());
  EXPECT_EQ(tx.held(), 5u);  // the second has still to read them
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second.try_recv().value(), std::string(1000, static_cast<char>('a' + i)));
  EXPECT_EQ(tx.held(), 2u);
  // A receiver that joins later waits for none of them; one that leaves frees its share.
  auto late = tx.subscribe();
  { auto gone = std::move(second); }
  EXPECT_EQ(tx.held(), 0u);
  ASSERT_TRUE(tx.send("f"));
  EXPECT_EQ(tx.held(), 1u);
  EXPECT_EQ(late.try_recv().value(), "f");
  EXPECT_EQ(tx.held(), 1u);
  EXPECT_EQ(first.try_recv().value(), "f");
  EXPECT_EQ(tx.held(), 0u);

  // A receiver that lags: the values overwritten before it read them are not counted
  // twice, and what it still reads goes once it has.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(tx.send(std::to_string(i)));
    ASSERT_TRUE(late.try_recv());
  }
  EXPECT_EQ(tx.held(), 8u);
  EXPECT_EQ(first.try_recv().error(), (BroadcastRecvError{Kind::kLagged, 4}));
  for (int want = 4; want < 12; ++want) EXPECT_EQ(first.try_recv().value(), std::to_string(want));
  EXPECT_EQ(tx.held(), 0u);
}

}  // namespace
}  // namespace base::rt
