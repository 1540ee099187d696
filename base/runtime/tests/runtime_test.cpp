#include "base/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/mpsc.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

using boost::asio::awaitable;
using testing::TestRuntime;

TEST(WorkerThreads, CountRule) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    std::size_t want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 4},
      {"empty", "", 4},
      {"not a number", "many", 4},
      {"trailing text", "8x", 4},
      {"negative", "-3", 4},
      {"zero", "0", 4},
      {"one", "1", 1},
      {"plus sign", "+6", 6},
      {"sixteen", "16", 16},
      {"seventeen", "17", 16},
      {"huge", "1000000", 16},
      {"overflowing", "99999999999999999999999", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker_threads_from(c.value), c.want);
  }
  EXPECT_EQ(Runtime(RuntimeOptions{.worker_threads = 40}).worker_count(), 16u);
}

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

awaitable<std::pair<std::string, std::string>> thread_names(Runtime& rt) {
  std::string worker = this_thread_name();
  auto blocking = co_await rt.spawn_blocking([] { return this_thread_name(); });
  co_return std::pair{worker, blocking.value_or("?")};
}

awaitable<int> answer() { co_return 42; }

awaitable<int> throw_disk_full() {
  throw std::runtime_error("disk full");
  co_return 0;
}

awaitable<int> recv_or_minus_one(Receiver<int> rx) { co_return (co_await rx.recv()).value_or(-1); }

awaitable<void> send_one(Sender<int> tx, int value) { (void)co_await tx.send(value); }

awaitable<int> spawn_and_join(Runtime& rt) {
  auto inner = rt.spawn(answer());
  auto joined = co_await inner.join();
  co_return joined.value_or(-1) * 2;
}

awaitable<std::string> blocking_failure(Runtime& rt) {
  auto failed = co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  co_return failed ? std::string("no error") : failed.error();
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheirNames) {
  TestRuntime t;
  EXPECT_EQ(kWorkerThreadName.substr(0, 15), kWorkerThreadOsName);
  auto names = t.rt.block_on(thread_names(t.rt));
  EXPECT_EQ(names.first, kWorkerThreadOsName);
  EXPECT_EQ(names.second, kBlockingThreadOsName);
}

// A task on a lane runs on that lane's thread, waits on the runtime's primitives there
// (a channel fed from a worker, a blocking job), and the lanes come in turn.
awaitable<std::string> on_a_lane(Runtime& rt, Receiver<int> rx) {
  const std::string before = this_thread_name();
  const int sent = (co_await rx.recv()).value_or(-1);
  auto blocking = co_await rt.spawn_blocking([] { return 5; });
  const std::string after = this_thread_name();
  co_return before + "/" + after + "/" + std::to_string(sent + blocking.value_or(0));
}

// The processors the calling thread may run on.
std::vector<int> usable_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// How many distinct lanes a runtime of `workers` hands out in turn.
std::size_t distinct_lanes(Runtime& rt, std::size_t workers) {
  std::vector<boost::asio::any_io_executor> seen;
  for (std::size_t i = 0; i < 2 * workers; ++i) {
    auto lane = rt.lane_executor();
    if (std::find(seen.begin(), seen.end(), lane) == seen.end()) seen.push_back(lane);
    // Taken in turn: the lane after the last distinct one is the first again.
    if (i >= seen.size()) {
      EXPECT_EQ(lane, seen[i % seen.size()]);
    }
  }
  return seen.size();
}

TEST(Runtime, LaneTasksStayOnTheirLaneAndUseThePrimitives) {
  TestRuntime t(3);
  // One lane per worker (on a machine with fewer processors, one per processor).
  EXPECT_EQ(distinct_lanes(t.rt, 3), std::min<std::size_t>(3, usable_cpus().size()));
  const auto first = t.rt.lane_executor();
  auto [tx, rx] = channel<int>(1);
  auto lane_task = t.rt.spawn_on(first, on_a_lane(t.rt, std::move(rx)));
  auto sender = t.rt.spawn(send_one(std::move(tx), 2));
  const std::string lane(kLaneThreadOsName);
  EXPECT_EQ(lane_task.blocking_join().value(), lane + "/" + lane + "/7");
  EXPECT_TRUE(sender.blocking_join().has_value());
}

// Lanes that poll between requests would take turns on a processor: a runtime started
// from a thread held to fewer processors than workers runs one lane per processor.
TEST(Runtime, LanesNeverOutnumberTheProcessors) {
  const std::vector<int> cpus = usable_cpus();
  for (std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
    if (allowed > cpus.size()) continue;
    std::size_t lanes = 0;
    int answered = 0;
    std::thread held([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &mask);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof mask, &mask), 0);
      TestRuntime t(4);
      lanes = distinct_lanes(t.rt, 4);
      answered = t.rt.spawn_on(t.rt.lane_executor(), answer()).blocking_join().value_or(-1);
    });
    held.join();
    EXPECT_EQ(lanes, allowed) << allowed << " processors";
    EXPECT_EQ(answered, 42);
  }
}

// Shutdown aborts a task waiting on a lane and stops the lanes; a lane asked for later
// runs nothing.
TEST(Runtime, ShutdownAbortsLaneTasks) {
  auto [tx, rx] = channel<int>(1);
  std::optional<JoinHandle<int>> stuck;
  {
    TestRuntime t;
    stuck = t.rt.spawn_on(t.rt.lane_executor(), recv_or_minus_one(std::move(rx)));
    t.rt.shutdown();
    EXPECT_TRUE(t.rt.spawn_on(t.rt.lane_executor(), answer()).blocking_join().error().is_aborted());
  }
  EXPECT_TRUE(stuck->blocking_join().error().is_aborted());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, JoinGivesTheValueTheExceptionTextOrAborted) {
  TestRuntime t;
  auto value = t.rt.spawn(answer());
  auto thrower = t.rt.spawn(throw_disk_full());
  auto [tx, rx] = channel<int>(1);
  auto stuck = t.rt.spawn(recv_or_minus_one(std::move(rx)));

  EXPECT_EQ(value.blocking_join().value(), 42);
  auto failed = thrower.blocking_join();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_failed());
  EXPECT_EQ(failed.error().message, "disk full");

  EXPECT_FALSE(stuck.is_finished());
  stuck.abort();
  auto aborted = stuck.blocking_join();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_aborted());
  EXPECT_TRUE(stuck.is_finished());
  // The aborted task's frame releases the receiver; the frame may be freed on the
  // task's strand just after the outcome is published.
  EXPECT_TRUE(base::rt::testing::spin_until([&] { return tx.is_closed(); }));
}

TEST(Runtime, DroppedHandleDetachesAndJoinFromACoroutine) {
  TestRuntime t;
  auto [tx, rx] = channel<int>(1);
  {
    auto detached = t.rt.spawn(send_one(std::move(tx), 7));
  }
  EXPECT_EQ(rx.blocking_recv(), 7);

  EXPECT_EQ(t.rt.block_on(spawn_and_join(t.rt)), 84);
}

TEST(Runtime, SpawnBlockingReportsExceptionsAsErrors) {
  TestRuntime t;
  EXPECT_EQ(t.rt.block_on(blocking_failure(t.rt)), "run blocking task: boom");
  EXPECT_EQ(t.rt.spawn_blocking_handle([] { return 3; }).blocking_join().value(), 3);
}

// Hands the pool one more job when the last copy goes: a finished job's captured state
// whose release needs the pool.
struct PostsOnRelease {
  Runtime* rt;
  std::shared_ptr<std::atomic<bool>> ran;
  ~PostsOnRelease() {
    (void)rt->spawn_blocking_handle([ran = ran] { ran->store(true); });
  }
};

TEST(Runtime, AFinishedBlockingJobsStateIsReleasedOutsideThePool) {
  TestRuntime t;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto poster = std::make_shared<PostsOnRelease>(&t.rt, ran);
  auto job = t.rt.spawn_blocking_handle([poster = std::exchange(poster, nullptr)] { return 1; });
  EXPECT_EQ(job.blocking_join().value(), 1);
  EXPECT_TRUE(testing::spin_until([&] { return ran->load(); }));  // and the runtime's end does not hang
}

TEST(Runtime, ShutdownAbortsOutstandingTasksAndRefusesNewOnes) {
  auto [tx, rx] = channel<int>(1);
  std::optional<JoinHandle<int>> stuck;
  std::optional<JoinHandle<int>> late;
  {
    TestRuntime t;
    stuck = t.rt.spawn(recv_or_minus_one(std::move(rx)));
    t.rt.shutdown();
    late = t.rt.spawn(answer());
  }
  EXPECT_TRUE(stuck->blocking_join().error().is_aborted());
  EXPECT_TRUE(late->blocking_join().error().is_aborted());
  EXPECT_TRUE(tx.is_closed());
}

// Plain threads keep spawning detached and joined tasks while the runtime shuts
// down: every task either ran or is reported aborted, none is left unfinished, and
// nothing escapes to the workers (that would end the process).
TEST(Runtime, SpawnRacingShutdownRunsOrDropsTheTask) {
  constexpr int kRounds = 100;
  constexpr std::size_t kSpawners = 3;
  struct Spawned {
    std::vector<JoinHandle<int>> pending;
    std::vector<JoinResult<int>> outcomes;
  };
  for (int round = 0; round < kRounds; ++round) {
    // Every task here unwinds at its first chance, so the grace only bounds a runtime that
    // loses one; the default 2 s can pass before a loaded machine has run the queued ones,
    // whose handles then finish only when the runtime goes.
    Runtime rt(RuntimeOptions{.worker_threads = 2, .shutdown_grace = std::chrono::seconds(60)});
    std::atomic<std::size_t> spawned{0};
    std::vector<Spawned> lists(kSpawners);
    std::vector<std::thread> spawners;
    for (std::size_t i = 0; i < kSpawners; ++i) {
      // Each spawner stops at the first task it finds aborted: shutdown has begun.
      spawners.emplace_back([&, i] {
        for (;;) {
          { auto detached = rt.spawn(answer()); }
          auto handle = rt.spawn(answer());
          spawned.fetch_add(1, std::memory_order_relaxed);
          if (!handle.is_finished()) {
            lists[i].pending.push_back(std::move(handle));
            continue;
          }
          lists[i].outcomes.push_back(handle.blocking_join());
          if (!lists[i].outcomes.back()) break;
        }
      });
    }
    ASSERT_TRUE(base::rt::testing::spin_until([&] { return spawned.load() >= 8 * kSpawners; }));
    rt.shutdown();
    for (auto& t : spawners) t.join();
    for (auto& list : lists) {
      for (auto& h : list.pending) {
        ASSERT_TRUE(h.is_finished()) << "round " << round;
        list.outcomes.push_back(h.blocking_join());
      }
      for (const auto& outcome : list.outcomes) {
        if (outcome) {
          EXPECT_EQ(*outcome, 42);
        } else {
          EXPECT_TRUE(outcome.error().is_aborted()) << outcome.error().message;
        }
      }
    }
  }
}

// An exception escaping a plain handler (tasks report theirs through their handle)
// is a bug, and it still ends the process with its text.
TEST(RuntimeDeathTest, ExceptionEscapingAHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(RuntimeOptions{.worker_threads = 1});
        boost::asio::post(rt.executor(), [] { throw std::runtime_error("bad handler"); });
        (void)base::rt::testing::spin_until([] { return false; });
      },
      "runtime worker: handler threw: bad handler");
}

}  // namespace
}  // namespace base::rt
