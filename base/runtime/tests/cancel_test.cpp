#include "base/runtime/cancel.h"

#include <gtest/gtest.h>

#include "base/runtime/mpsc.h"
#include "base/runtime/timeout.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::TestRuntime;

awaitable<void> wait_cancelled(CancellationToken token) { co_await token.cancelled(); }

awaitable<bool> recv_cut_off(CancellationToken token, Receiver<int>& rx) {
  auto got = co_await with_cancellation(token, rx.recv());
  co_return !got && got.error() == Cancelled{};
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, WakesWaitersAndCutsOffAnOperationWithoutLosingItsItem) {
  TestRuntime t;
  CancellationToken token;
  auto [tx, rx] = channel<int>(1);
  auto waiter = t.rt.spawn(wait_cancelled(token));
  auto cut = t.rt.spawn(recv_cut_off(token.child_token(), rx));
  token.cancel();
  EXPECT_TRUE(waiter.blocking_join());
  EXPECT_TRUE(cut.blocking_join().value());

  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(rx.try_recv().value(), 8);
}

}  // namespace
}  // namespace base::rt
