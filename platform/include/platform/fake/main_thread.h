// A scriptable main-thread queue for tests: work can be drained by hand on the test
// thread, posts can be refused and queued work dropped.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/main_thread.h"

namespace platform::fake {

// Behaves like `platform::MainLoop` (the same guarantees) and adds knobs. The main thread
// is the constructing thread; `run_pending` and `run_main_loop` must be called on it.
// Thread-safe.
class FakeMainThread final : public MainThread {
 public:
  FakeMainThread();
  FakeMainThread(const FakeMainThread&) = delete;
  FakeMainThread& operator=(const FakeMainThread&) = delete;

  [[nodiscard]] base::Status run_main_loop() override;
  void quit() override;
  [[nodiscard]] base::Status run_on_main_thread(MainTask task) override;
  [[nodiscard]] bool is_main_thread() const override;

  // Runs the tasks queued now (not those they post) on the calling main thread; returns
  // how many ran.
  std::size_t run_pending();
  // Blocks until at least `count` tasks are queued (for tests that post from a thread).
  void wait_for_queued(std::size_t count);
  // Refuses every later post with `error` (none: accept again).
  void refuse_posts(std::optional<std::string> error);
  // Destroys the queued tasks without running them.
  void drop_pending();
  [[nodiscard]] std::size_t queued() const;
  // Tasks accepted so far.
  [[nodiscard]] std::size_t posted() const;

 private:
  const std::thread::id main_id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MainTask> queue_;
  std::optional<std::string> refusal_;
  std::size_t posted_ = 0;
  bool stopped_ = false;
};

}  // namespace platform::fake
