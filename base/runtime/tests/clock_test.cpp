#include "base/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/runtime/mpsc.h"
#include "base/runtime/timeout.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;

struct Woke {
  std::mutex mu;
  std::vector<int> ids;
};

awaitable<void> sleep_then_record(Clock& clock, Clock::TimePoint at, int id, Woke& woke) {
  co_await sleep_until(clock, at);
  std::lock_guard lock(woke.mu);
  woke.ids.push_back(id);
}

awaitable<bool> recv_elapses(Clock& clock, Receiver<int>& rx) {
  auto got = co_await timeout(clock, 12s, rx.recv());
  co_return !got && got.error() == Elapsed{};
}

awaitable<std::expected<std::optional<int>, Elapsed>> recv_within(Clock& clock, Receiver<int>& rx) {
  co_return co_await timeout(clock, 1500ms, rx.recv());
}

awaitable<int> fail_now() {
  throw std::runtime_error("device gone");
  co_return 0;
}

awaitable<void> fail_within(Clock& clock) { (void)co_await timeout(clock, 30s, fail_now()); }

TEST(ManualClock, SleepEndsOnlyWhenTimeIsAdvancedFarEnough) {
  TestRuntime t;
  ManualClock& clock = *t.clock;
  const auto start_system = clock.system_now();
  auto sleeper = t.rt.spawn(sleep(clock, 30s));
  ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
  EXPECT_EQ(clock.advance(29s), 0u);
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock.advance(1s), 1u);
  EXPECT_TRUE(sleeper.blocking_join());
  EXPECT_EQ(clock.system_now() - start_system, 30s);
}

TEST(ManualClock, AdvanceWakesDueWaitersInDeadlineOrder) {
  TestRuntime t(1);  // one worker: resumption order is wake order
  ManualClock& clock = *t.clock;
  Woke woke;
  std::vector<JoinHandle<void>> sleepers;
  const auto base = clock.now();
  for (int seconds : {3, 1, 2, 9}) {
    sleepers.push_back(t.rt.spawn(sleep_then_record(clock, base + std::chrono::seconds(seconds), seconds, woke)));
  }
  ASSERT_TRUE(spin_until([&] { return clock.pending() == 4; }));
  EXPECT_EQ(clock.advance(5s), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sleepers[static_cast<std::size_t>(i)].blocking_join());
  EXPECT_EQ(woke.ids, (std::vector<int>{1, 2, 3}));
  sleepers[3].abort();
  EXPECT_TRUE(sleepers[3].blocking_join().error().is_aborted());
  EXPECT_EQ(clock.pending(), 0u);  // the aborted sleep left the queue
}

TEST(Timeout, ElapsedCutsOffAReceiveWhichLeavesLaterItemsInTheChannel) {
  TestRuntime t;
  ManualClock& clock = *t.clock;
  auto [tx, rx] = channel<int>(4);
  auto waiting = t.rt.spawn(recv_elapses(clock, rx));
  ASSERT_TRUE(spin_until([&] { return clock.pending() == 1; }));
  clock.advance(12s);
  EXPECT_TRUE(waiting.blocking_join().value());

  ASSERT_TRUE(tx.try_send(5));
  auto in_time = t.rt.block_on(recv_within(clock, rx));
  ASSERT_TRUE(in_time);
  EXPECT_EQ(**in_time, 5);
  EXPECT_EQ(clock.pending(), 0u);  // the losing timer was withdrawn
}

TEST(Timeout, AnExceptionOfTheOperationPropagatesAtOnce) {
  TestRuntime t;
  auto failing = t.rt.spawn(fail_within(*t.clock));
  auto outcome = failing.blocking_join();  // no advance: the deadline never comes
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "device gone");
}

TEST(RealClock, SleepsAtLeastTheDuration) {
  RealClock clock;
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  const auto start = clock.now();
  rt.block_on(sleep(clock, 2ms));
  EXPECT_GE(clock.now() - start, 2ms);
}

}  // namespace
}  // namespace base::rt
