// The main-thread queue: the program's main thread runs a loop of posted work, other
// threads hand work to it and may wait for its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace platform {

// A unit of main-thread work. Tasks must not throw; one that does stops the program.
using MainTask = std::move_only_function<void()>;

// The text a sync call reports when its task was dropped without running (the loop
// stopped with the task still queued); it is the receive error of a closed channel.
inline constexpr std::string_view kMainThreadResultLost = "receiving on a closed channel";

// What a main-thread queue without a timer answers a timed task.
inline constexpr std::string_view kNoTimedTasks = "this main-thread queue runs no timed tasks";

// The main-thread queue.
//
// Guarantees of every implementation:
// - The main thread is the thread that constructed the queue; `run_main_loop` must be
//   called on it (calling it elsewhere is a programming error and aborts).
// - Tasks run one at a time on the main thread, in the order they were posted. Work
//   posted before the loop starts is kept and runs once it starts.
// - After `quit` (or once the loop has returned) posting fails with an error and every
//   task still queued is destroyed without running, so no waiter hangs.
// - `run_on_main_thread`, `quit` and `is_main_thread` are safe from any thread.
class MainThread {
 public:
  virtual ~MainThread() = default;

  // Runs posted tasks on the calling (main) thread until `quit`; blocks meanwhile.
  // Returns an error when the loop was already stopped.
  [[nodiscard]] virtual base::Status run_main_loop() = 0;

  // Stops the loop after the task now running; queued tasks are dropped. Idempotent.
  virtual void quit() = 0;

  // Queues `task` for the main thread without waiting. Fails (the task dropped) once the
  // loop has stopped.
  [[nodiscard]] virtual base::Status run_on_main_thread(MainTask task) = 0;

  // Queues `task` for the main thread to run once the steady clock has reached `at`: the
  // loop keeps the time itself, so a periodic task wakes the main thread once a tick and
  // no other thread. Due tasks run in the order of their times (ties in posting order),
  // each after the untimed work queued before it fell due. Fails like
  // `run_on_main_thread`; a queue that keeps no timer refuses every timed task with
  // kNoTimedTasks (the caller then keeps the time itself).
  [[nodiscard]] virtual base::Status run_on_main_thread_at(std::chrono::steady_clock::time_point at, MainTask task);

  // True on the main thread.
  [[nodiscard]] virtual bool is_main_thread() const = 0;
};

// The main-thread queue of this machine: a plain in-process queue, which is all the
// main thread needs on Linux (no windowing toolkit owns it). Thread-safe.
class MainLoop final : public MainThread {
 public:
  MainLoop();
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  [[nodiscard]] base::Status run_main_loop() override;
  void quit() override;
  [[nodiscard]] base::Status run_on_main_thread(MainTask task) override;
  [[nodiscard]] base::Status run_on_main_thread_at(std::chrono::steady_clock::time_point at, MainTask task) override;
  [[nodiscard]] bool is_main_thread() const override;

 private:
  const std::thread::id main_id_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MainTask> queue_;
  // Timed tasks by due time; equal times keep their posting order.
  std::multimap<std::chrono::steady_clock::time_point, MainTask> timed_;
  bool waiting_ = false;  // the main thread waits on `wake_`
  bool stopped_ = false;
};

namespace detail {

// One slot for the result of a sync call, shared by the waiter and the posted task.
template <class T>
struct SyncSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;

  void put(T v) {
    {
      std::lock_guard lock(mutex);
      value.emplace(std::move(v));
    }
    ready.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
  // Blocks until the value arrives or the task is gone without delivering one.
  std::optional<T> take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return value.has_value() || closed; });
    return std::move(value);
  }
};

template <class R>
struct SyncResult {
  using type = base::Result<R>;
};
template <>
struct SyncResult<void> {
  using type = base::Status;
};
template <class T>
struct SyncResult<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, std::string>> : std::true_type {};

}  // namespace detail

// The result type of a sync call running `F`: a work returning `base::Result<T>` gives
// that result unchanged; a work returning a plain `T` gives `base::Result<T>`.
template <class F>
using SyncResultOf = typename detail::SyncResult<std::invoke_result_t<F&>>::type;

// Runs `work` on the main thread and blocks the calling thread until it has run (no
// time limit). On the main thread itself it runs inline. The work's own error comes back
// unchanged; a refused post gives "<label> main-thread dispatch failed: <error>" and a task
// dropped without running (the loop stopped) "<label> main-thread result failed: receiving
// on a closed channel".
template <class F>
[[nodiscard]] SyncResultOf<F> run_on_main_thread_sync(MainThread& main, std::string_view label, F work) {
  using R = std::invoke_result_t<F&>;
  using Out = SyncResultOf<F>;
  if (main.is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      work();
      return Out{};
    } else {
      return Out(work());
    }
  }
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto slot = std::make_shared<detail::SyncSlot<Stored>>();
  // Closes the slot when the task is destroyed without having delivered.
  struct Guard {
    std::shared_ptr<detail::SyncSlot<Stored>> slot;
    Guard(std::shared_ptr<detail::SyncSlot<Stored>> s) : slot(std::move(s)) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (slot) slot->close();
    }
  };
  auto posted = main.run_on_main_thread(
      [guard = Guard(slot), work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
          work();
          guard.slot->put(std::monostate{});
        } else {
          guard.slot->put(work());
        }
      });
  if (!posted) {
    return std::unexpected(std::string(label) + " main-thread dispatch failed: " + posted.error());
  }
  auto value = slot->take();
  if (!value) {
    return std::unexpected(std::string(label) + " main-thread result failed: " +
                           std::string(kMainThreadResultLost));
  }
  if constexpr (std::is_void_v<R>) {
    return Out{};
  } else {
    return Out(std::move(*value));
  }
}

}  // namespace platform
