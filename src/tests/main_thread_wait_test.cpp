// Bounded waits on the main-thread queue over the machine's clock: the waiting thread
// sleeps until the job is done or its bound passes, rather than waking to look.
#include "app_lib/main_thread_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <future>
#include <functional>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "app_lib/app_handle.h"
#include "app_lib/platform_window_host.h"
#include "base/runtime/runtime.h"
#include "base/testing/fixtures.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/windows.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;

// The calling thread's voluntary context switches so far.
long own_switches() {
  std::ifstream in("/proc/thread-self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

struct Waited {
  base::Status status;
  std::uint64_t wakeups = 0;  // how often the waiting thread woke, over the wait
  long switches = 0;          // its voluntary context switches, over the wait
};

class MainThreadWait : public ::testing::Test {
 protected:
  // Runs `work` through the bounded wait on a thread of its own.
  std::future<Waited> wait_on_main(std::chrono::milliseconds limit, std::function<base::Status()> work) {
    return std::async(std::launch::async, [this, limit, work = std::move(work)] {
      const auto woke = detail::main_thread_wait_wakeups();
      const long before = own_switches();
      auto status = run_on_main_thread_bounded(app, "Probe", limit, work);
      const long switched = own_switches() - before;
      return Waited{std::move(status), detail::main_thread_wait_wakeups() - woke, switched};
    });
  }

  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 1}};
  testing::TempHome home;
  platform::fake::MainLoopThread main_loop;
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {},
                         .windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
                         .runtime = &rt, .main_thread = main_loop.loop()}};
};

// The thread waits asleep while the main thread runs the job, and while the job queues
// behind other work until the bound withdraws it. The pause gives a thread that wakes to
// look time to do so; a thread that sleeps passes however long it takes. Its wake-ups are
// counted by the wait itself, and by the kernel too where it runs this program itself.
TEST_F(MainThreadWait, TheWaitingThreadSleepsWhileTheJobRunsAndUntilTheBound) {
  const bool kernel_counts = base::testing::kernel_runs_this_program();
  if (!kernel_counts) {
    EXPECT_TRUE(base::testing::under_qemu_user()) << "the kernel runs something other than this program";
    std::cout << "context switches not counted: the kernel's are the emulator's here\n";
  }
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  std::atomic<bool> started{false};
  auto running = wait_on_main(5s, [&]() -> base::Status {
    started = true;
    finished.wait();
    return {};
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);
  finish.set_value();
  auto ran_through = running.get();
  EXPECT_TRUE(ran_through.status);
  EXPECT_LE(ran_through.wakeups, 2u);
  if (kernel_counts) {
    EXPECT_LE(ran_through.switches, 3);
  }

  std::promise<void> free_loop;
  auto freed = free_loop.get_future().share();
  ASSERT_TRUE(main_loop.loop()->run_on_main_thread([freed] { freed.wait(); }));
  const auto posted = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  auto queued = wait_on_main(300ms, [&]() -> base::Status {
    ran = true;
    return {};
  });
  auto withdrawn = queued.get();
  EXPECT_GE(std::chrono::steady_clock::now() - posted, 300ms);
  EXPECT_EQ(withdrawn.status.error(), "Probe main-thread result failed: timed out");
  EXPECT_LE(withdrawn.wakeups, 2u);  // asleep until the bound
  if (kernel_counts) {
    EXPECT_LE(withdrawn.switches, 3);
  }
  free_loop.set_value();
  ASSERT_TRUE(platform::run_on_main_thread_sync(*main_loop.loop(), "flush", [] {}));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace app_lib
