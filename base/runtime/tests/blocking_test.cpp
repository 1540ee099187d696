#include "base/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/runtime/mpsc.h"
#include "base/runtime/oneshot.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

TEST(BlockingSleep, EndsOnlyWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    blocking_sleep(clock, 5ms);
    woke = true;
  });
  ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
  clock.advance(4ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.pending(), 0u);

  blocking_sleep(clock, 0ms);  // nothing to wait for
  blocking_sleep_until(clock, clock.now() - 1s);
}

TEST(BlockingRecvUntil, TakesAnItemSentWhileWaitingAndLeavesNoTimerBehind) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread sender([&, tx = std::move(tx)] {
    ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
    ASSERT_TRUE(tx.send(7));
  });
  auto got = blocking_recv_until(rx, clock, clock.now() + 800ms);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(clock.pending(), 0u);
}

// A receive woken by its channel is no longer parked on the clock, though its timer stays
// linked until the thread runs: the count drops at the send itself.
TEST(BlockingRecvUntil, AWakeByTheChannelLeavesTheClocksParkedCount) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread receiver([&, rx = std::move(rx)]() mutable { (void)blocking_recv_until(rx, clock, clock.now() + 1s); });
  ASSERT_TRUE(spin_until([&] { return clock.parked() == 1; }));
  EXPECT_EQ(clock.pending(), 1u);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(clock.parked(), 0u);  // woken at once by the send, whatever the thread does next
  receiver.join();
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(BlockingRecvUntil, GivesElapsedAtTheDeadlineAndKeepsLaterItems) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  std::expected<std::optional<int>, Elapsed> got;
  std::thread receiver([&, &rx = rx] { got = blocking_recv_for(rx, clock, 800ms); });
  ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
  clock.advance(799ms);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ms);
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Elapsed{});

  // Queued before the call, taken even with the deadline already past.
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(blocking_recv_until(rx, clock, clock.now() - 1ms).value(), 3);
  EXPECT_FALSE(blocking_recv_until(rx, clock, clock.now()).has_value());
}

TEST(BlockingRecvUntil, ReportsAClosedChannelAndAOneshotValue) {
  ManualClock clock;
  {
    auto [tx, rx] = unbounded_channel<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    dropper.join();
    auto got = blocking_recv_for(rx, clock, 1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  }
  auto [tx, rx] = oneshot<int>();
  std::thread sender([&, tx = std::move(tx)]() mutable {
    ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
    ASSERT_TRUE(tx.send(11));
  });
  auto got = blocking_recv_for(rx, clock, 1s);
  sender.join();
  EXPECT_EQ(got.value(), 11);
}

}  // namespace
}  // namespace base::rt
