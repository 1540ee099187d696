// The scriptable main-thread queue.
#include "platform/fake/main_thread.h"

#include "base/check.h"
#include "main_thread_detail.h"

namespace platform::fake {

FakeMainThread::FakeMainThread() : main_id_(std::this_thread::get_id()) {}

base::Status FakeMainThread::run_main_loop() {
  base::check(is_main_thread(), "run_main_loop called off the main thread");
  std::unique_lock lock(mutex_);
  if (stopped_) return base::fail("run main loop", std::string(platform::detail::kLoopStopped));
  for (;;) {
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    MainTask task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    platform::detail::run_task(task);
    task = nullptr;
    lock.lock();
  }
  return {};
}

void FakeMainThread::quit() {
  std::deque<MainTask> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  changed_.notify_all();
}

base::Status FakeMainThread::run_on_main_thread(MainTask task) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && !refusal_) {
      queue_.push_back(std::move(task));
      ++posted_;
      changed_.notify_all();
      return {};
    }
    error = refusal_ ? *refusal_ : std::string(platform::detail::kLoopStopped);
  }
  return base::fail(std::move(error));
}

bool FakeMainThread::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

std::size_t FakeMainThread::run_pending() {
  base::check(is_main_thread(), "run_pending called off the main thread");
  std::deque<MainTask> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  changed_.notify_all();
  const std::size_t count = batch.size();
  for (MainTask& task : batch) {
    platform::detail::run_task(task);
    task = nullptr;
  }
  return count;
}

void FakeMainThread::wait_for_queued(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() >= count; });
}

void FakeMainThread::refuse_posts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

void FakeMainThread::drop_pending() {
  std::deque<MainTask> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  changed_.notify_all();
}

std::size_t FakeMainThread::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t FakeMainThread::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

}  // namespace platform::fake
