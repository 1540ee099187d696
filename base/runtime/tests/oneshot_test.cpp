#include "base/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::TestRuntime;

awaitable<std::string> recv_or_closed(OneshotReceiver<std::string> rx) {
  co_return (co_await rx.recv()).value_or("closed");
}

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
  TestRuntime t;
  auto [tx, rx] = oneshot<std::string>();
  auto receiver = t.rt.spawn(recv_or_closed(std::move(rx)));
  ASSERT_TRUE(tx.send("hello"));
  EXPECT_EQ(receiver.blocking_join().value(), "hello");
}

TEST(Oneshot, SenderDroppedWithoutSendingClosesTheReceiver) {
  TestRuntime t;
  auto [tx, rx] = oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  dropper.join();
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
}

TEST(Oneshot, SendFailsWithTheValueWhenReceiverIsGone) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(std::make_unique<int>(3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 3);
}

}  // namespace
}  // namespace base::rt
