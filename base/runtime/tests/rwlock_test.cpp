#include "base/runtime/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/oneshot.h"
#include "test_runtime.h"

namespace base::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::spin_until;
using testing::TestRuntime;

using testing::yield_once;

struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
};

awaitable<void> read_until(AsyncRwLock& lock, OneshotReceiver<int> release) {
  auto guard = co_await lock.read();
  (void)co_await release.recv();  // held across the wait
}

awaitable<void> read_and_record(AsyncRwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.read();
  journal.add(name);
}

awaitable<void> write_and_record(AsyncRwLock& lock, Journal& journal, std::string name) {
  auto guard = co_await lock.write();
  journal.add(name);
  co_await yield_once();  // still exclusive: nobody may slip in
  journal.add(name + " done");
}

// Two readers hold the lock at once across awaits; a writer then waits, and a reader
// arriving after it waits behind it (no writer starvation). The writer runs once both
// readers are gone, then the late reader.
TEST(AsyncRwLock, ReadersShareAWaitingWriterHoldsBackLaterReaders) {
  TestRuntime t(4);
  AsyncRwLock lock;
  Journal journal;
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  auto r1 = t.rt.spawn(read_until(lock, std::move(rx1)));
  auto r2 = t.rt.spawn(read_until(lock, std::move(rx2)));
  ASSERT_TRUE(spin_until([&] { return lock.readers() == 2; }));
  EXPECT_FALSE(lock.try_write());

  auto w = t.rt.spawn(write_and_record(lock, journal, "writer"));
  ASSERT_TRUE(spin_until([&] { return lock.waiters() == 1; }));
  auto late = t.rt.spawn(read_and_record(lock, journal, "late reader"));
  ASSERT_TRUE(spin_until([&] { return lock.waiters() == 2; }));
  EXPECT_FALSE(lock.try_read());

  ASSERT_TRUE(tx1.send(0));
  EXPECT_TRUE(r1.blocking_join());
  EXPECT_EQ(lock.waiters(), 2u);  // one reader still holds
  ASSERT_TRUE(tx2.send(0));
  EXPECT_TRUE(r2.blocking_join());
  EXPECT_TRUE(w.blocking_join());
  EXPECT_TRUE(late.blocking_join());
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"writer", "writer done", "late reader"}));
  EXPECT_TRUE(lock.try_write());
}

// A writer waiting behind a reader gives up; the readers queued behind it then join
// the reader that holds the lock at once.
TEST(AsyncRwLock, AnAbortedWaitingWriterLetsTheReadersBehindItIn) {
  TestRuntime t(4);
  AsyncRwLock lock;
  Journal journal;
  auto [tx, rx] = oneshot<int>();
  auto holder = t.rt.spawn(read_until(lock, std::move(rx)));
  ASSERT_TRUE(spin_until([&] { return lock.readers() == 1; }));
  auto writer = t.rt.spawn(write_and_record(lock, journal, "writer"));
  ASSERT_TRUE(spin_until([&] { return lock.waiters() == 1; }));
  auto a = t.rt.spawn(read_and_record(lock, journal, "a"));
  auto b = t.rt.spawn(read_and_record(lock, journal, "b"));
  ASSERT_TRUE(spin_until([&] { return lock.waiters() == 3; }));

  writer.abort();
  EXPECT_TRUE(writer.blocking_join().error().is_aborted());
  EXPECT_TRUE(a.blocking_join());
  EXPECT_TRUE(b.blocking_join());
  EXPECT_EQ(journal.entries.size(), 2u);
  EXPECT_EQ(lock.readers(), 1u);
  ASSERT_TRUE(tx.send(0));
  EXPECT_TRUE(holder.blocking_join());
  EXPECT_TRUE(lock.try_write());
}

// Writers from coroutines and threads exclude each other and every reader: a reader
// never sees the two halves of a write apart.
TEST(AsyncRwLock, WritersExcludeReadersAcrossThreadsAndCoroutines) {
  TestRuntime t(4);
  AsyncRwLock lock;
  int first = 0;  // guarded by `lock`; a write keeps first == second
  int second = 0;
  std::atomic<int> torn{0};
  auto writer = [&]() -> awaitable<void> {
    for (int n = 0; n < 300; ++n) {
      auto guard = co_await lock.write();
      ++first;
      co_await yield_once();
      ++second;
    }
  };
  auto reader = [&]() -> awaitable<void> {
    for (int n = 0; n < 300; ++n) {
      auto guard = co_await lock.read();
      if (first != second) ++torn;
      co_await yield_once();
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 2; ++i) tasks.push_back(t.rt.spawn(writer()));
  for (int i = 0; i < 2; ++i) tasks.push_back(t.rt.spawn(reader()));
  std::thread thread([&] {
    for (int n = 0; n < 300; ++n) {
      {
        auto guard = lock.blocking_write();
        ++first;
        ++second;
      }
      auto shared = lock.blocking_read();
      if (first != second) ++torn;
    }
  });
  thread.join();
  for (auto& task : tasks) EXPECT_TRUE(task.blocking_join());
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 900);
  EXPECT_EQ(second, 900);
}

}  // namespace
}  // namespace base::rt
