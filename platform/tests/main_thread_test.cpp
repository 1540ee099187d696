#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/testing/threads.h"
#include "base/testing/fixtures.h"
#include "platform/main_loop_wake_ups.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/main_thread.h"

namespace {

using base::rt::testing::comes_to_sleep;
using base::rt::testing::voluntary_switches;
using platform::run_on_main_thread_sync;

// The same guarantees hold for the queue of this machine and for the fake.
template <class Q>
class MainThreadContract : public ::testing::Test {
 protected:
  Q queue_;
};

using Queues = ::testing::Types<platform::MainLoop, platform::fake::FakeMainThread>;
TYPED_TEST_SUITE(MainThreadContract, Queues);

TYPED_TEST(MainThreadContract, RunsWorkFromOtherThreadsInOrderOnTheMainThread) {
  auto& q = this->queue_;
  std::vector<int> order;
  std::atomic<bool> worker_off_main{false};
  bool all_on_main = true;
  std::thread worker([&] {
    worker_off_main = !q.is_main_thread();
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(q.run_on_main_thread([&, i] {
        all_on_main = all_on_main && q.is_main_thread();
        order.push_back(i);
      }));
    }
    ASSERT_TRUE(q.run_on_main_thread([&] { q.quit(); }));
  });
  ASSERT_TRUE(q.run_main_loop());
  worker.join();
  EXPECT_TRUE(worker_off_main);
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TYPED_TEST(MainThreadContract, SyncCallOnTheMainThreadRunsInlineWithoutALoop) {
  auto& q = this->queue_;
  ASSERT_TRUE(q.is_main_thread());
  auto value = run_on_main_thread_sync(q, "Inline", [] { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  auto failed = run_on_main_thread_sync(q, "Inline", []() -> base::Result<int> { return base::fail("job refused"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "job refused");
}

TYPED_TEST(MainThreadContract, SyncCallFromAWorkerCarriesValuesAndTheJobsOwnError) {
  auto& q = this->queue_;
  base::Result<std::string> value;
  base::Result<int> failed;
  base::Status done;
  bool ran_on_main = false;
  std::thread worker([&] {
    value = run_on_main_thread_sync(q, "Read clipboard text", [&] {
      ran_on_main = q.is_main_thread();
      return std::string("hello");
    });
    failed = run_on_main_thread_sync(q, "List input methods",
                                     []() -> base::Result<int> { return base::fail("Failed to list input methods"); });
    done = run_on_main_thread_sync(q, "Quit", [&] { q.quit(); });
  });
  ASSERT_TRUE(q.run_main_loop());
  worker.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "hello");
  EXPECT_TRUE(ran_on_main);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to list input methods");  // no label added
  EXPECT_TRUE(done);
}

TYPED_TEST(MainThreadContract, AfterQuitPostsFailAndSyncCallsNeverHang) {
  auto& q = this->queue_;
  q.quit();
  EXPECT_FALSE(q.run_on_main_thread([] {}));
  auto loop = q.run_main_loop();
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "run main loop: the main event loop has stopped");
  base::Result<int> result;
  std::thread worker([&] { result = run_on_main_thread_sync(q, "Find Murmex HID device", [] { return 1; }); });
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Find Murmex HID device main-thread dispatch failed: the main event loop has stopped");
}

TYPED_TEST(MainThreadContract, WorkStillQueuedAtQuitIsDestroyedWithoutRunning) {
  auto& q = this->queue_;
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(q.run_on_main_thread([&ran, captured] { ran = true; }));
  EXPECT_EQ(captured.use_count(), 2);
  q.quit();
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST(FakeMainThread, SyncWaiterWakesWhenItsJobIsDropped) {
  platform::fake::FakeMainThread q;
  bool ran = false;
  base::Result<int> lost;
  std::thread worker([&] {
    lost = run_on_main_thread_sync(q, "Paste text", [&] {
      ran = true;
      return 1;
    });
  });
  q.wait_for_queued(1);
  q.drop_pending();
  worker.join();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Paste text main-thread result failed: receiving on a closed channel");
}

TEST(FakeMainThread, RefusedPostsReportTheScriptedErrorWithTheLabel) {
  platform::fake::FakeMainThread q;
  q.refuse_posts("failed to send message");
  base::Status result;
  std::thread worker([&] { result = run_on_main_thread_sync(q, "Set clipboard text", [] {}); });
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Set clipboard text main-thread dispatch failed: failed to send message");
  EXPECT_EQ(q.posted(), 0u);
  q.refuse_posts(std::nullopt);
  ASSERT_TRUE(q.run_on_main_thread([] {}));
  EXPECT_EQ(q.run_pending(), 1u);
}

TEST(FakeMainThread, RunPendingDrainsOnlyWhatWasQueuedBefore) {
  platform::fake::FakeMainThread q;
  int runs = 0;
  ASSERT_TRUE(q.run_on_main_thread([&] {
    ++runs;
    ASSERT_TRUE(q.run_on_main_thread([&] { ++runs; }));
  }));
  EXPECT_EQ(q.run_pending(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(q.queued(), 1u);
  EXPECT_EQ(q.run_pending(), 1u);
  EXPECT_EQ(runs, 2);
}


using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(MainLoop, TimedTasksRunInTimeOrderNeverEarlyAndBehindWorkPostedBefore) {
  platform::MainLoop q;
  std::vector<std::string> order;
  bool early = false;
  const auto start = Steady::now();
  auto at = [&](std::string name, Steady::time_point due) {
    return [&order, &early, name = std::move(name), due] {
      early = early || Steady::now() < due;
      order.push_back(name);
    };
  };
  ASSERT_TRUE(q.run_on_main_thread_at(start + 30ms, at("last", start + 30ms)));
  ASSERT_TRUE(q.run_on_main_thread_at(start + 10ms, at("tie 1", start + 10ms)));
  ASSERT_TRUE(q.run_on_main_thread_at(start + 10ms, at("tie 2", start + 10ms)));
  ASSERT_TRUE(q.run_on_main_thread_at(start - 1s, at("already due", start - 1s)));
  ASSERT_TRUE(q.run_on_main_thread([&] { order.push_back("posted"); }));
  ASSERT_TRUE(q.run_on_main_thread_at(start + 40ms, [&] { q.quit(); }));
  ASSERT_TRUE(q.run_main_loop());
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "already due", "tie 1", "tie 2", "last"}));
  EXPECT_FALSE(early);
  auto refused = q.run_on_main_thread_at(Steady::now(), [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the main event loop has stopped");
  platform::fake::FakeMainThread fake;
  refused = fake.run_on_main_thread_at(Steady::now(), [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), platform::kNoTimedTasks);
}

// The loop thread's own count of its wake-ups, read by a task posted to it (whose post
// wakes it once).
std::uint64_t loop_wake_ups(platform::MainLoop& q) {
  std::promise<std::uint64_t> count;
  EXPECT_TRUE(q.run_on_main_thread([&] { count.set_value(platform::main_loop_wake_ups()); }));
  return count.get_future().get();
}

// The loop sleeps towards its earliest timed task: tasks due later do not wake it, an
// earlier one wakes it once, and a task that posts its own next tick costs one wake-up a
// tick. Timed tasks still waiting at the quit go without running. The wake-ups are counted
// by the loop itself, and by the kernel too where it runs this program itself (under
// qemu-user the emulator's own locks switch the thread as well).
TEST(MainLoop, ATimedTaskCostsTheLoopOneWakeUpAndLaterOnesNone) {
  const bool kernel_counts = base::testing::kernel_runs_this_program();
  if (!kernel_counts) {
    EXPECT_TRUE(base::testing::under_qemu_user()) << "the kernel runs something other than this program";
    std::cout << "context switches not counted: the kernel's are the emulator's here\n";
  }
  platform::fake::MainLoopThread main;
  auto& q = *main.loop();
  std::promise<pid_t> tid;
  ASSERT_TRUE(q.run_on_main_thread([&] { tid.set_value(static_cast<pid_t>(::gettid())); }));
  const pid_t thread = tid.get_future().get();
  auto never = std::make_shared<int>(0);
  ASSERT_TRUE(q.run_on_main_thread_at(Steady::now() + 300s, [never] { ADD_FAILURE() << "ran at the quit"; }));
  const auto woke = loop_wake_ups(q);
  ASSERT_TRUE(comes_to_sleep(thread));
  const long before = voluntary_switches(thread);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(q.run_on_main_thread_at(Steady::now() + 300s + std::chrono::seconds(i), [never] {}));
  }
  ASSERT_TRUE(comes_to_sleep(thread));
  EXPECT_EQ(voluntary_switches(thread), before) << "woken for tasks due after the one it waits for";
  EXPECT_EQ(loop_wake_ups(q) - woke, 1u) << "woken for tasks due after the one it waits for (1: the count's own post)";

  // Five ticks 20 ms apart, each posting the next from the main thread.
  std::promise<void> ticked;
  std::function<void(int)> tick = [&](int left) {
    if (left == 0) {
      ticked.set_value();
      return;
    }
    ASSERT_TRUE(q.run_on_main_thread_at(Steady::now() + 20ms, [&tick, left] { tick(left - 1); }));
  };
  const auto woke_ticking = loop_wake_ups(q);
  ASSERT_TRUE(comes_to_sleep(thread));
  const long ticking = voluntary_switches(thread);
  ASSERT_TRUE(q.run_on_main_thread_at(Steady::now() + 20ms, [&tick] { tick(4); }));
  ticked.get_future().wait();
  ASSERT_TRUE(comes_to_sleep(thread));
  // Woken by the earlier post, then once a tick (a lock taken on the way may add one).
  if (kernel_counts) {
    EXPECT_LE(voluntary_switches(thread) - ticking, 1 + 5 + 2);
  }
  // The same by the loop's count, and the count's own post.
  EXPECT_LE(loop_wake_ups(q) - woke_ticking, 1u + 5u + 1u);
  q.quit();
  EXPECT_EQ(never.use_count(), 1) << "the tasks still waiting are destroyed at the quit";
}

// The program stops its loop from the thread that takes its signals, while the loop sleeps
// towards a timed task: the quit drops that task, and the loop wakes and returns.
TEST(MainLoop, AQuitFromAnotherThreadEndsTheSleepTowardsATimedTask) {
  platform::MainLoop q;
  ASSERT_TRUE(q.run_on_main_thread_at(Steady::now() + 300s, [] { ADD_FAILURE() << "ran at the quit"; }));
  const pid_t loop = static_cast<pid_t>(::gettid());
  std::thread quitter([&] {
    EXPECT_TRUE(comes_to_sleep(loop));
    q.quit();
  });
  EXPECT_TRUE(q.run_main_loop());
  quitter.join();
}

}  // namespace
