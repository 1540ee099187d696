// A runtime whose only blocking-pool thread is taken by a job that waits for the test's
// word: a job handed to the pool meanwhile waits its turn behind it, so a test can drop
// what the job was built from before the job reads any of it. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/runtime.h"

namespace app_lib::testing {

class HeldBlockingPool {
 public:
  // Returns once the holding job runs.
  HeldBlockingPool() : hold_(runtime.spawn_blocking_handle([this] { hold(); })) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kBound, [this] { return holding_; });
  }
  HeldBlockingPool(const HeldBlockingPool&) = delete;
  HeldBlockingPool& operator=(const HeldBlockingPool&) = delete;
  ~HeldBlockingPool() {
    release();
    runtime.shutdown();
  }

  [[nodiscard]] bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

  // Starts `task` on a strand of its own and returns once it waits: a job it hands to
  // the pool before its first wait is queued by then.
  template <class T>
  base::rt::JoinHandle<T> start(boost::asio::awaitable<T> task) {
    auto strand = runtime.make_strand();
    auto handle = runtime.spawn_on(strand, std::move(task));
    // The strand runs the task up to its first wait before it runs this.
    (void)runtime.spawn_on(strand, nothing()).blocking_join();
    return handle;
  }

  // Lets the holding job end; the queued jobs then run in turn.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // release(), then waits until every job queued so far has run.
  void drain() {
    release();
    (void)runtime.spawn_blocking_handle([] {}).blocking_join();
  }

  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};

 private:
  // Every wait of the hold is bounded: a test that never lets go still ends.
  static constexpr std::chrono::seconds kBound{10};

  static boost::asio::awaitable<void> nothing() { co_return; }

  void hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  base::rt::JoinHandle<void> hold_;
};

}  // namespace app_lib::testing
