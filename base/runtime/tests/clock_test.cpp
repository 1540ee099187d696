#include "base/runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/runtime/mpsc.h"
#include "base/runtime/testing/threads.h"
#include "base/runtime/timeout.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::spin_until;
using testing::thread_file;
using testing::threads;
using testing::voluntary_switches;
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

// Whether the thread came to sleep in the kernel (within spin_until's bound).
bool until_asleep(pid_t tid) {
  return spin_until([&] { return testing::sleeping(tid); });
}

// Notes its wake and tells a waiting test thread.
class Flag final : public detail::Waker {
 public:
  bool wake(std::size_t) noexcept override {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
    return true;
  }
  [[nodiscard]] bool woken() const noexcept override {
    std::lock_guard lock(mu_);
    return fired_;
  }
  bool wait_for(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Every new earliest deadline below is armed while the clock's thread sleeps towards a
// later one: the thread must not wake for them, and must still wake for the first.
TEST(RealClock, ArmingAnEarlierTimerDoesNotWakeItsThreadButMovesItsWakeUp) {
  const auto before = threads();
  RealClock clock;
  pid_t timer = 0;
  ASSERT_TRUE(spin_until([&] {  // the thread names itself as it starts
    for (pid_t tid : threads()) {
      if (!before.contains(tid) && thread_file(tid, "comm") == "murmex-rt-timer\n") timer = tid;
    }
    return timer != 0;
  }));
  constexpr int kArms = 20;
  std::vector<detail::WaitNode> nodes(kArms + 1);
  std::vector<Flag> flags(kArms + 1);
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].waker = &flags[i];
  const auto start = clock.now();
  ASSERT_FALSE(clock.arm_timer(nodes[0], start + 300s));
  ASSERT_TRUE(until_asleep(timer));
  const long asleep = voluntary_switches(timer);
  for (int i = 1; i <= kArms; ++i) {
    ASSERT_FALSE(clock.arm_timer(nodes[i], start + 200s - std::chrono::seconds(i)));
    ASSERT_TRUE(until_asleep(timer));
  }
  EXPECT_EQ(voluntary_switches(timer), asleep);
  detail::WaitNode soon;
  Flag soon_flag;
  soon.waker = &soon_flag;
  ASSERT_FALSE(clock.arm_timer(soon, clock.now() + 5ms));
  ASSERT_TRUE(soon_flag.wait_for(60s));  // the others are due no earlier than 180 s from the start
  EXPECT_GE(clock.now() - start, 5ms);
  for (const auto& flag : flags) EXPECT_FALSE(flag.woken());
}

}  // namespace
}  // namespace base::rt
