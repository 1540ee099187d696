// Bounded waits on the main-thread queue.
#include "app_lib/main_thread_wait.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "app_lib/app_handle.h"
#include "app_lib/settings_store.h"
#include "base/check.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/main_thread.h"

namespace app_lib {
namespace {

// One main-thread job: withdrawn before it starts, or awaited once running.
struct MainJob {
  enum class State : std::uint8_t { Queued, Running, Done, Withdrawn, Dropped };
  std::mutex mu;
  std::condition_variable changed;
  State state = State::Queued;
};

}  // namespace

std::chrono::milliseconds main_thread_wait_setting(const AppHandle& app) {
  if (auto ms = settings_store::load_config_value<std::uint64_t>(app, kMainThreadWaitLimitKey); ms && *ms > 0) {
    return std::chrono::milliseconds(*ms);
  }
  return kDefaultMainThreadWaitLimit;
}

namespace detail {

namespace {
thread_local std::uint64_t main_job_wait_wakeups = 0;  // the thread's, over all its waits
}  // namespace

std::uint64_t main_thread_wait_wakeups() noexcept { return main_job_wait_wakeups; }

base::Status run_main_thread_job(const AppHandle& app, std::string_view label, std::chrono::milliseconds limit,
                                 std::function<void()> work) {
  platform::MainThread* main = app.main_thread();
  if (main == nullptr) return base::fail(std::string(label) + " main-thread dispatch failed", "no main loop");
  if (main->is_main_thread()) {
    work();
    return {};
  }
  base::check(!base::rt::Runtime::on_worker_thread(), "main-thread wait on an async worker");

  // The deadline is read from the application's clock (so that tests can move it) before
  // the post: once the work is posted, a later step of the clock counts against it.
  base::rt::Clock& clock = app.runtime().clock();
  const auto deadline = clock.now() + limit;
  auto job = std::make_shared<MainJob>();
  // Marks the job dropped when the loop destroys the task without running it.
  struct DropGuard {
    std::shared_ptr<MainJob> job;
    explicit DropGuard(std::shared_ptr<MainJob> j) : job(std::move(j)) {}
    DropGuard(DropGuard&&) = default;
    ~DropGuard() {
      if (!job) return;
      std::lock_guard lock(job->mu);
      if (job->state == MainJob::State::Queued) job->state = MainJob::State::Dropped;
      job->changed.notify_all();
    }
  };
  auto posted = main->run_on_main_thread([guard = DropGuard(job), work = std::move(work)]() mutable {
    {
      std::lock_guard lock(guard.job->mu);
      if (guard.job->state != MainJob::State::Queued) return;  // withdrawn
      guard.job->state = MainJob::State::Running;
    }
    work();
    std::lock_guard lock(guard.job->mu);
    guard.job->state = MainJob::State::Done;
    guard.job->changed.notify_all();
  });
  if (!posted) return base::fail(std::string(label) + " main-thread dispatch failed", posted.error());

  // On the machine's clock the thread sleeps until the job changes or the deadline
  // passes; a clock that moves only when told (a test's) is looked at in short real slices.
  const bool real_clock = dynamic_cast<const base::rt::RealClock*>(&clock) != nullptr;
  std::unique_lock lock(job->mu);
  for (;;) {
    if (job->state == MainJob::State::Done) return {};
    if (job->state == MainJob::State::Dropped) {
      return base::fail(std::string(label) + " main-thread result failed",
                        std::string(platform::kMainThreadResultLost));
    }
    if (job->state == MainJob::State::Queued && clock.now() >= deadline) {
      job->state = MainJob::State::Withdrawn;
      return base::fail(std::string(label) + " main-thread result failed", "timed out");
    }
    if (!real_clock) {
      job->changed.wait_for(lock, std::chrono::milliseconds(2));
    } else if (job->state == MainJob::State::Queued) {
      job->changed.wait_until(lock, deadline);
    } else {
      job->changed.wait(lock);  // running: it ends with Done
    }
    ++main_job_wait_wakeups;
  }
}

}  // namespace detail

base::Status run_on_main_thread_bounded(const AppHandle& app, std::string_view label, std::chrono::milliseconds limit,
                                        std::function<base::Status()> work) {
  return run_on_main_thread_bounded_value(app, label, limit, std::move(work));
}

}  // namespace app_lib
