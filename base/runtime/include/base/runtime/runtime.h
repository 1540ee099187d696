// The async runtime: a bounded pool of worker threads running one io_context, a
// separate blocking pool, spawn with join/abort handles, and block_on for entry points.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/check.h"
#include "base/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/detail/wait.h"

namespace base::rt {

inline constexpr std::string_view kWorkerThreadsEnv = "MURMEX_ASYNC_WORKER_THREADS";
inline constexpr std::size_t kDefaultWorkerThreads = 4;
inline constexpr std::size_t kMaxWorkerThreads = 16;
// The worker threads' name; Linux keeps 15 bytes of a thread name, so the threads
// carry kWorkerThreadOsName.
inline constexpr std::string_view kWorkerThreadName = "murmex-rt-worker";
inline constexpr std::string_view kWorkerThreadOsName = "murmex-rt-worke";
inline constexpr std::string_view kBlockingThreadOsName = "murmex-rt-block";
inline constexpr std::string_view kLaneThreadOsName = "murmex-rt-lane";

// The worker count for a value of MURMEX_ASYNC_WORKER_THREADS: missing, not a
// number or 0 gives 4; above 16 gives 16; otherwise the number.
[[nodiscard]] std::size_t worker_threads_from(std::optional<std::string_view> value) noexcept;
// worker_threads_from applied to the process environment.
[[nodiscard]] std::size_t worker_threads_from_env();

// Why a task gave no value.
struct JoinError {
  enum class Kind {
    kFailed,   // the task ended with an exception; `message` is its text
    kAborted,  // abort() (or runtime shutdown) stopped it
  };
  Kind kind;
  std::string message;

  [[nodiscard]] bool is_aborted() const noexcept { return kind == Kind::kAborted; }
  [[nodiscard]] bool is_failed() const noexcept { return kind == Kind::kFailed; }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

class TaskRegistry;

// What the runtime knows of a live task: enough to abort it at shutdown.
class TaskBase {
 public:
  virtual void request_abort() noexcept = 0;

  TaskBase* registry_prev = nullptr;  // guarded by the registry's lock
  TaskBase* registry_next = nullptr;
  bool registered = false;

 protected:
  ~TaskBase() = default;
};

[[nodiscard]] bool register_task(TaskRegistry& registry, TaskBase& task);
void unregister_task(TaskRegistry& registry, TaskBase& task) noexcept;
[[nodiscard]] JoinError failure_from(std::exception_ptr error);
[[nodiscard]] JoinError aborted_error();

// The shared state of one task: its outcome, who waits for it, its cancellation.
template <class T>
class TaskState final : public TaskBase, public WaitSource, public std::enable_shared_from_this<TaskState<T>> {
 public:
  TaskState(boost::asio::any_io_executor strand, std::shared_ptr<TaskRegistry> registry)
      : strand_(std::move(strand)),
        signal_(strand_ ? std::make_shared<boost::asio::cancellation_signal>() : nullptr),
        registry_(std::move(registry)) {}

  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    joiners_.remove(node);
  }

  // Thread-safe. A coroutine task is cancelled on its strand (so it stops at its
  // current or next co_await); a blocking job not yet started does not run.
  // The cancellation signal is emitted only while the task's body is suspended: Asio's
  // spawn entry point checks the signal at co_awaits of its own around the task, and
  // one raised there (an abort arriving before the task first ran, say at shutdown)
  // would skip the task unfinished and throw out of the worker. A task not started
  // yet sees abort_requested() instead and ends aborted without running.
  void request_abort() noexcept override {
    abort_requested_.store(true, std::memory_order_release);
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    {
      std::lock_guard lock(mu_);
      strand = strand_;
      signal = signal_;
    }
    if (!strand) return;
    boost::asio::post(strand, [self = this->shared_from_this(), signal = std::move(signal)] {
      if (self->started_on_strand_ && !self->finished_on_strand_) {
        signal->emit(boost::asio::cancellation_type::terminal);
      }
    });
  }

  // Strand only: the task's coroutine has begun.
  void mark_started() noexcept { started_on_strand_ = true; }

  [[nodiscard]] bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }

  [[nodiscard]] bool register_self() { return registry_ == nullptr || register_task(*registry_, *this); }

  // Stores the outcome once and wakes the joiner.
  void finish(JoinResult<T> outcome) {
    finished_on_strand_ = true;
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    {
      std::lock_guard lock(mu_);
      // A handle may outlive the runtime: it must not keep the strand or the signal
      // (which holds executors) referenced, or they would outlive the io_context.
      strand = std::exchange(strand_, boost::asio::any_io_executor{});
      signal = std::move(signal_);
      outcome_.emplace(std::move(outcome));
      finished_.store(true, std::memory_order_release);
      joiners_.wake_all();
    }
    if (registry_ != nullptr) unregister_task(*registry_, *this);
  }

  [[nodiscard]] bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  [[nodiscard]] std::optional<JoinResult<T>> try_take() {
    std::lock_guard lock(mu_);
    if (!outcome_) return std::nullopt;
    base::check(!taken_, "task joined twice");
    taken_ = true;
    return std::move(outcome_);
  }

  [[nodiscard]] bool arm(WaitNode& node) {
    std::lock_guard lock(mu_);
    if (outcome_) return true;
    joiners_.push_back(node);
    return false;
  }

  // The co_spawn completion handler owns the signal too, so it lives as long as the
  // operation bound to it; emitted on the strand only.
  [[nodiscard]] std::shared_ptr<boost::asio::cancellation_signal> signal() {
    std::lock_guard lock(mu_);
    return signal_;
  }

 private:
  // Both guarded by mu_; empty for blocking jobs and once finished.
  boost::asio::any_io_executor strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  const std::shared_ptr<TaskRegistry> registry_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  bool started_on_strand_ = false;   // strand only
  bool finished_on_strand_ = false;  // strand only
  std::mutex mu_;
  std::optional<JoinResult<T>> outcome_;
  bool taken_ = false;
  WaitList joiners_;
};

// The completion handler of a spawned task: keeps the task's cancellation signal alive
// as long as the operation bound to it. One type for every task type, so that co_spawn
// is instantiated once and not once per result type.
struct KeepSignal {
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  void operator()(std::exception_ptr /*unused*/) const noexcept {}
};

// Finishes a task as aborted when its frame is destroyed unfinished (a runtime
// stopped past its shutdown grace, also before the task ever ran), so no joiner
// waits forever. A parameter of run_task, so it goes with the frame in either case.
template <class T>
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<TaskState<T>> state) noexcept : state_(std::move(state)) {}
  FinishGuard(FinishGuard&& other) noexcept : state_(std::move(other.state_)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (state_) state_->finish(std::unexpected(aborted_error()));
  }

  [[nodiscard]] TaskState<T>& state() const noexcept { return *state_; }
  // Publishes the outcome; the guard then has nothing left to do.
  void finish(JoinResult<T> outcome) { std::exchange(state_, nullptr)->finish(std::move(outcome)); }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <class T>
boost::asio::awaitable<void> run_task(FinishGuard<T> guard, boost::asio::awaitable<T> task) {
  TaskState<T>* state = &guard.state();
  state->mark_started();
  JoinResult<T> outcome = std::unexpected(aborted_error());
  {
    // The task's frame (and whatever it holds) is gone before a joiner hears of the
    // outcome, also when an abort came before the task ever ran.
    boost::asio::awaitable<T> body = std::move(task);
    if (!state->abort_requested()) {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(body);
          outcome = JoinResult<T>{};
        } else {
          outcome.emplace(co_await std::move(body));
        }
      } catch (...) {
        outcome = std::unexpected(state->abort_requested() ? aborted_error() : failure_from(std::current_exception()));
      }
    }
  }
  guard.finish(std::move(outcome));
}

}  // namespace detail

// Owns the right to join a task and to abort it. Dropping the handle detaches the
// task, which runs on. Thread-safe against the task; one joiner.
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) noexcept : state_(std::move(state)) {}

  // Asks the task to stop; it ends with JoinError::kAborted unless it finished first.
  void abort() const noexcept { state_->request_abort(); }

  [[nodiscard]] bool is_finished() const noexcept { return state_->is_finished(); }

  // The outcome: the value, or the exception's message (kFailed), or kAborted. Join
  // once. Resumes on the calling coroutine's executor; the joining coroutine being
  // cancelled throws system_error(operation_aborted) and leaves the task running.
  [[nodiscard]] boost::asio::awaitable<JoinResult<T>> join() {
    detail::TaskState<T>& state = *state_;
    for (;;) {
      if (auto outcome = state.try_take()) co_return std::move(*outcome);
      detail::WaitNode node;
      node.owner = &state;
      detail::CoroWaker waker({&node, 1});
      auto arm = [&] {
        if (state.arm(node)) waker.wake(0);
      };
      co_await waker.wait(arm);
    }
  }

  // join() for plain threads (never a runtime worker).
  [[nodiscard]] JoinResult<T> blocking_join() {
    for (;;) {
      if (auto outcome = state_->try_take()) return std::move(*outcome);
      detail::WaitNode node;
      node.owner = state_.get();
      detail::ThreadWaker waker;
      node.waker = &waker;
      if (!state_->arm(node)) waker.wait();
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
  // Worker threads; nullopt reads MURMEX_ASYNC_WORKER_THREADS.
  std::optional<std::size_t> worker_threads{};
  // Upper bound of the blocking pool; its threads start on demand.
  std::size_t max_blocking_threads = 16;
  // The clock for everything on the runtime; null gives a RealClock.
  std::shared_ptr<Clock> clock{};
  // How long shutdown() waits for aborted tasks to unwind.
  std::chrono::milliseconds shutdown_grace{2000};
};

// The process's async runtime. Tasks run as coroutines on the worker pool, each on
// its own strand, so a task never runs on two threads at once, and every primitive of
// base::rt resumes it on that strand. Blocking work goes to the blocking pool. All
// members are thread-safe; destroying the runtime shuts it down.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] std::size_t worker_count() const noexcept;
  [[nodiscard]] Clock& clock() const noexcept;
  // The pool's executor. It runs handlers on several threads at once: coroutines
  // that use base::rt primitives need a strand (make_strand) or spawn.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] boost::asio::any_io_executor make_strand() const;
  // True on a worker thread of any runtime.
  [[nodiscard]] static bool on_worker_thread() noexcept;

  // The executor of one I/O lane, the lanes taken in turn: a thread and an io_context
  // of its own, one per worker but at most one per processor the first caller may run
  // on. Serial like a strand, so a task on it may use every base::rt primitive; for tasks
  // that mostly wait on sockets, whose completions then resume them on the thread that
  // polled them, without a hop to another worker. A lane polls for 50 us after each
  // handler before it sleeps, so a quick next request needs no wake-up. The lanes start
  // on first use and stop with the workers.
  [[nodiscard]] boost::asio::any_io_executor lane_executor() const;

  // Starts `task` on a new strand of the pool. After shutdown the handle reports
  // kAborted at once.
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return spawn_on(make_strand(), std::move(task));
  }

  // spawn on `strand`, a serial executor of this runtime: a strand or a lane's executor.
  template <class T>
  JoinHandle<T> spawn_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(strand, registry());
    if (!state->register_self()) {
      state->finish(std::unexpected(detail::aborted_error()));
      return JoinHandle<T>(std::move(state));
    }
    auto signal = state->signal();
    auto slot = signal->slot();
    boost::asio::co_spawn(strand, detail::run_task(detail::FinishGuard<T>(state), std::move(task)),
                          boost::asio::bind_cancellation_slot(slot, detail::KeepSignal{std::move(signal)}));
    return JoinHandle<T>(std::move(state));
  }

  // Runs `fn` on the blocking pool; an exception becomes kFailed. abort() only stops
  // a job that has not started.
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking_handle(F fn) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>(boost::asio::any_io_executor{}, nullptr);
    submit_blocking([state, fn = std::move(fn)](bool run) mutable {
      if (!run || state->abort_requested()) {
        state->finish(std::unexpected(detail::aborted_error()));
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          state->finish(JoinResult<R>{});
        } else {
          state->finish(JoinResult<R>(fn()));
        }
      } catch (...) {
        state->finish(std::unexpected(detail::failure_from(std::current_exception())));
      }
    });
    return JoinHandle<R>(std::move(state));
  }

  // Runs `fn` on the blocking pool and waits for it without blocking a worker:
  // its value, or "run blocking task: <cause>".
  template <class F>
  [[nodiscard]] boost::asio::awaitable<base::Result<std::invoke_result_t<F&>>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto handle = spawn_blocking_handle(std::move(fn));
    auto outcome = co_await handle.join();
    if (!outcome) co_return base::fail("run blocking task", outcome.error().message);
    if constexpr (std::is_void_v<R>) {
      co_return base::Result<void>{};
    } else {
      co_return base::Result<R>(std::move(*outcome));
    }
  }

  // Runs `task` on the pool and blocks the calling thread for its value: for
  // program entry points and tests, never on a worker thread. A task ending with an
  // exception or aborted here is a programming error and aborts the program.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    base::check(!on_worker_thread(), "block_on called on a runtime worker thread");
    auto outcome = spawn(std::move(task)).blocking_join();
    if (!outcome) base::panic("block_on: task did not complete: " + outcome.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

  // Refuses new tasks, aborts every running one, waits up to shutdown_grace for them
  // to unwind, then stops and joins the workers and the blocking pool (blocking jobs
  // already running are waited for; queued ones end kAborted). Idempotent.
  void shutdown();

 private:
  struct Impl;
  [[nodiscard]] std::shared_ptr<detail::TaskRegistry> registry() const;
  void submit_blocking(std::move_only_function<void(bool run)> job);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::rt
