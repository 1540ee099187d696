// The in-process main-thread queue.
#include "platform/main_thread.h"

#include <exception>
#include <string>

#include "base/check.h"
#include "main_thread_detail.h"

namespace platform {

MainLoop::MainLoop() : main_id_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { quit(); }

base::Status MainLoop::run_main_loop() {
  base::check(is_main_thread(), "run_main_loop called off the main thread");
  std::unique_lock lock(mutex_);
  if (stopped_) return base::fail("run main loop", std::string(detail::kLoopStopped));
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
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
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // `dropped` goes out of scope here, outside the lock: waiters of sync calls wake up.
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
