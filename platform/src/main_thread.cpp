// The in-process main-thread queue.
#include "platform/main_thread.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "base/check.h"
#include "platform/main_loop_wake_ups.h"
#include "main_thread_detail.h"

namespace platform {

namespace {
thread_local std::uint64_t loop_wake_ups = 0;  // the thread's, over all loops it ran
}  // namespace

std::uint64_t main_loop_wake_ups() noexcept { return loop_wake_ups; }

MainLoop::MainLoop() : main_id_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { quit(); }

base::Status MainThread::run_on_main_thread_at(std::chrono::steady_clock::time_point /*at*/, MainTask /*task*/) {
  return base::fail(std::string(kNoTimedTasks));
}

base::Status MainLoop::run_main_loop() {
  base::check(is_main_thread(), "run_main_loop called off the main thread");
  std::unique_lock lock(mutex_);
  if (stopped_) return base::fail("run main loop", std::string(detail::kLoopStopped));
  while (!stopped_) {
    // Timed tasks that fell due join the queue behind the work posted before.
    if (!timed_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      while (!timed_.empty() && timed_.begin()->first <= now) {
        queue_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
      }
    }
    if (queue_.empty()) {
      // Asleep until work is posted, the earliest timed task falls due or the loop stops.
      // The deadline is copied: the wait reads it again when it wakes, and by then a quit
      // from another thread may have taken the timed task (and its entry) away.
      waiting_ = true;
      if (timed_.empty()) {
        wake_.wait(lock);
      } else {
        const auto due = timed_.begin()->first;
        wake_.wait_until(lock, due);
      }
      waiting_ = false;
      ++loop_wake_ups;
      continue;
    }
    MainTask task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    detail::run_task(task);
    // Destroy the task (and what it captured) before taking the lock again.
    task = nullptr;
    lock.lock();
  }
  return {};
}

void MainLoop::quit() {
  std::deque<MainTask> dropped;
  std::multimap<std::chrono::steady_clock::time_point, MainTask> dropped_timed;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    dropped_timed.swap(timed_);
  }
  wake_.notify_all();
  // The dropped tasks go out of scope here, outside the lock: waiters of sync calls wake up.
}

base::Status MainLoop::run_on_main_thread(MainTask task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return {};
    }
  }
  // The refused task is destroyed here, outside the lock.
  return base::fail(std::string(detail::kLoopStopped));
}

base::Status MainLoop::run_on_main_thread_at(std::chrono::steady_clock::time_point at, MainTask task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      const bool earliest = timed_.empty() || at < timed_.begin()->first;
      timed_.emplace(at, std::move(task));
      // Only a loop asleep towards a later time (or none) has to look again: a task
      // posted by the main thread itself, or due after the one the loop waits for,
      // wakes nobody.
      if (earliest && waiting_) wake_.notify_one();
      return {};
    }
  }
  return base::fail(std::string(detail::kLoopStopped));
}

bool MainLoop::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

namespace detail {

void run_task(MainTask& task) {
  try {
    task();
  } catch (const std::exception& e) {
    base::panic(std::string("main-thread task threw: ") + e.what());
  } catch (...) {
    base::panic("main-thread task threw a non-standard exception");
  }
}

}  // namespace detail

}  // namespace platform
