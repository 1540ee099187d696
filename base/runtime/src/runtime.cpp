// The runtime's threads: the worker pool around one io_context, the I/O lanes (an
// io_context and a thread each), the on-demand blocking pool, the task registry used at
// shutdown, and the worker-count rule.
#include "base/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace base::rt {

std::size_t worker_threads_from(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultWorkerThreads;
  std::string_view text = *value;
  // An unsigned decimal: digits with at most one leading '+'; overflow is invalid.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t count = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, count);
  if (text.empty() || ec != std::errc() || ptr != end || count == 0) return kDefaultWorkerThreads;
  return count > kMaxWorkerThreads ? kMaxWorkerThreads : count;
}

std::size_t worker_threads_from_env() {
  const char* value = std::getenv(std::string(kWorkerThreadsEnv).c_str());
  if (value == nullptr) return worker_threads_from(std::nullopt);
  return worker_threads_from(std::string_view(value));
}

namespace {

thread_local bool t_on_worker = false;

// How many processors the calling thread may run on (its affinity mask); `otherwise`
// when the mask cannot be read.
std::size_t usable_processors(std::size_t otherwise) noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return otherwise;
  const int count = CPU_COUNT(&mask);
  return count > 0 ? static_cast<std::size_t>(count) : otherwise;
}

void name_this_thread(std::string_view name) {
  // The constants are literals, so data() is terminated.
  pthread_setname_np(pthread_self(), name.data());
}

}  // namespace

namespace detail {

// Live coroutine tasks, so shutdown can abort them and wait for them to unwind.
class TaskRegistry {
 public:
  bool add(TaskBase& task) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    task.registry_prev = nullptr;
    task.registry_next = head_;
    if (head_ != nullptr) head_->registry_prev = &task;
    head_ = &task;
    task.registered = true;
    return true;
  }

  void remove(TaskBase& task) noexcept {
    std::lock_guard lock(mu_);
    if (!task.registered) return;
    if (task.registry_prev != nullptr) {
      task.registry_prev->registry_next = task.registry_next;
    } else {
      head_ = task.registry_next;
    }
    if (task.registry_next != nullptr) task.registry_next->registry_prev = task.registry_prev;
    task.registered = false;
    if (head_ == nullptr) empty_.notify_all();
  }

  // Refuses new tasks and aborts the live ones. A registered task is alive: it
  // leaves the registry (under this lock) before its state can go away.
  void close_and_abort_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (TaskBase* task = head_; task != nullptr; task = task->registry_next) task->request_abort();
  }

  bool wait_empty(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    return empty_.wait_for(lock, grace, [this] { return head_ == nullptr; });
  }

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  TaskBase* head_ = nullptr;
  bool closed_ = false;
};

bool register_task(TaskRegistry& registry, TaskBase& task) { return registry.add(task); }

void unregister_task(TaskRegistry& registry, TaskBase& task) noexcept { registry.remove(task); }

JoinError failure_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return JoinError{JoinError::Kind::kFailed, e.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::kFailed, "unknown exception"};
  }
}

JoinError aborted_error() { return JoinError{JoinError::Kind::kAborted, "task aborted"}; }

}  // namespace detail

namespace detail {

// Threads are started on demand up to a bound and stay for the pool's life; jobs
// run in submission order.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

  void submit(std::move_only_function<void(bool run)> job) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
          threads_.emplace_back([this] { run(); });
        }
        cv_.notify_one();
        return;
      }
    }
    job(false);
  }

  // Queued jobs are told not to run; running ones are waited for.
  void stop() {
    std::deque<std::move_only_function<void(bool)>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& job : dropped) job(false);
    for (auto& thread : threads) thread.join();
  }

 private:
  void run() {
    name_this_thread(kBlockingThreadOsName);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(true);
      job = nullptr;  // its captured state may need the pool as it goes
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void(bool)>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

// One I/O lane: a single-threaded io_context and the thread that runs it.
struct Lane {
  Lane() : io(1), work(asio::make_work_guard(io)) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options)
      : worker_count(options.worker_threads ? worker_threads_from(std::to_string(*options.worker_threads))
                                            : worker_threads_from_env()),
        clock(options.clock ? std::move(options.clock) : std::make_shared<RealClock>()),
        registry(std::make_shared<detail::TaskRegistry>()),
        blocking(options.max_blocking_threads),
        grace(options.shutdown_grace),
        io(static_cast<int>(worker_count)),
        work(asio::make_work_guard(io)) {}

  void run_worker() {
    name_this_thread(kWorkerThreadOsName);
    t_on_worker = true;
    try {
      io.run();
    } catch (const std::exception& e) {
      // Tasks catch their own exceptions; one escaping a handler is a bug.
      base::panic(std::string("runtime worker: handler threw: ") + e.what());
    }
  }

  // A lane that just ran a handler polls for the next one a little while before it
  // sleeps: a peer's next request usually comes within that, and a thread that did not
  // sleep needs no wake-up.
  static constexpr auto kLaneSpin = std::chrono::microseconds(50);

  void run_lane(Lane& lane) {
    name_this_thread(kLaneThreadOsName);
    t_on_worker = true;
    try {
      auto last = std::chrono::steady_clock::now();
      while (!lane.io.stopped()) {
        if (lane.io.poll() != 0) {
          last = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last > kLaneSpin) {
          lane.io.run_one();
          last = std::chrono::steady_clock::now();
        }
      }
    } catch (const std::exception& e) {
      base::panic(std::string("runtime lane: handler threw: ") + e.what());
    }
  }

  asio::any_io_executor lane_executor() {
    {
      std::lock_guard lock(lanes_mu);
      if (lanes_stopped) return io.get_executor();  // stopped: nothing runs there any more
      if (lanes.empty()) {
        // A lane polls on after each handler, so more lanes than processors would take
        // turns on one and hold a request for a scheduler slice: one per worker, at most
        // one per processor this thread (and so each lane it starts) may run on.
        const std::size_t count = std::min(worker_count, usable_processors(worker_count));
        lanes.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          auto& lane = *lanes.emplace_back(std::make_unique<Lane>());
          lane.thread = std::thread([this, &lane] { run_lane(lane); });
        }
      }
    }
    const std::size_t turn = next_lane.fetch_add(1, std::memory_order_relaxed);
    return lanes[turn % lanes.size()]->io.get_executor();
  }

  void stop_lanes() {
    std::lock_guard lock(lanes_mu);
    lanes_stopped = true;
    for (auto& lane : lanes) {
      lane->work.reset();
      lane->io.stop();
    }
    for (auto& lane : lanes) lane->thread.join();
  }

  const std::size_t worker_count;
  // Declared before the io_context: frames it destroys at the end still withdraw
  // from the clock's timers.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<detail::TaskRegistry> registry;
  detail::BlockingPool blocking;
  std::chrono::milliseconds grace;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  // After the pool's io_context: frames left on a lane go before the pool's.
  std::mutex lanes_mu;
  std::vector<std::unique_ptr<Lane>> lanes;  // filled once, under lanes_mu
  std::atomic<std::size_t> next_lane{0};
  bool lanes_stopped = false;  // guarded by lanes_mu
  std::once_flag shutdown_once;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->workers.reserve(impl_->worker_count);
  for (std::size_t i = 0; i < impl_->worker_count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::worker_count() const noexcept { return impl_->worker_count; }

Clock& Runtime::clock() const noexcept { return *impl_->clock; }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->io); }

asio::any_io_executor Runtime::lane_executor() const { return impl_->lane_executor(); }

bool Runtime::on_worker_thread() noexcept { return t_on_worker; }

std::shared_ptr<detail::TaskRegistry> Runtime::registry() const { return impl_->registry; }

void Runtime::submit_blocking(std::move_only_function<void(bool run)> job) { impl_->blocking.submit(std::move(job)); }

void Runtime::shutdown() {
  std::call_once(impl_->shutdown_once, [this] {
    base::check(!on_worker_thread(), "runtime shutdown called on a worker thread");
    impl_->registry->close_and_abort_all();
    // Aborted tasks unwind at their next co_await; ones that ignore cancellation
    // are abandoned when the grace runs out (their frames go with the io_context).
    (void)impl_->registry->wait_empty(impl_->grace);
    impl_->work.reset();
    impl_->io.stop();
    impl_->stop_lanes();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    impl_->blocking.stop();
  });
}

}  // namespace base::rt
