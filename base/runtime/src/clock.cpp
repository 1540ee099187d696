// The timer queue, the real clock's timer thread, the manual clock and sleeps.
#include "base/runtime/clock.h"

#include <pthread.h>

#include <condition_variable>
#include <thread>

namespace asio = boost::asio;

namespace base::rt {

namespace detail {

TimerQueue::Armed TimerQueue::arm(WaitNode& node, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::time_point now) {
  if (now >= deadline) return Armed::kDue;
  std::lock_guard lock(mu_);
  node.deadline = deadline;
  node.sequence = next_sequence_++;
  auto [it, inserted] = nodes_.insert(&node);
  node.linked = true;
  return it == nodes_.begin() ? Armed::kLinkedFirst : Armed::kLinked;
}

void TimerQueue::withdraw(WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  if (!node.linked) return;
  nodes_.erase(&node);
  node.linked = false;
}

std::size_t TimerQueue::fire_due(std::chrono::steady_clock::time_point now,
                                 std::optional<std::chrono::steady_clock::time_point>& next) {
  std::lock_guard lock(mu_);
  std::size_t fired = 0;
  while (!nodes_.empty() && (*nodes_.begin())->deadline <= now) {
    WaitNode* node = *nodes_.begin();
    nodes_.erase(nodes_.begin());
    node->linked = false;
    node->wake();
    ++fired;
  }
  next.reset();
  if (!nodes_.empty()) next = (*nodes_.begin())->deadline;
  return fired;
}

std::size_t TimerQueue::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

std::size_t TimerQueue::parked() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const WaitNode* node : nodes_) n += node->waker->woken() ? 0 : 1;
  return n;
}

}  // namespace detail

asio::awaitable<void> Clock::wait_until(TimePoint deadline) {
  if (now() >= deadline) co_return;
  detail::WaitNode node;
  detail::CoroWaker waker({&node, 1});
  auto arm = [&] {
    if (arm_timer(node, deadline)) waker.wake(0);
  };
  co_await waker.wait(arm);
}

asio::awaitable<void> sleep(Clock& clock, Clock::Duration d) { co_await clock.wait_until(clock.now() + d); }

asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint deadline) { co_await clock.wait_until(deadline); }

// ---- RealClock ----

struct RealClock::Impl {
  detail::TimerQueue timers;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // bumped when a new earliest deadline arrives
  bool stop = false;
  std::thread thread;

  void run() {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), "murmex-rt-timer");
    std::unique_lock lock(mu);
    while (!stop) {
      std::optional<TimePoint> next;
      timers.fire_due(std::chrono::steady_clock::now(), next);
      const std::uint64_t seen = generation;
      auto woken = [&] { return stop || generation != seen; };
      if (next) {
        cv.wait_until(lock, *next, woken);
      } else {
        cv.wait(lock, woken);
      }
    }
  }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RealClock::~RealClock() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  impl_->thread.join();
}

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

bool RealClock::arm_timer(detail::WaitNode& node, TimePoint deadline) {
  node.owner = &impl_->timers;
  auto armed = impl_->timers.arm(node, deadline, now());
  if (armed == detail::TimerQueue::Armed::kDue) return true;
  if (armed == detail::TimerQueue::Armed::kLinkedFirst) {
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->generation;
    }
    impl_->cv.notify_one();
  }
  return false;
}

// ---- ManualClock ----

ManualClock::ManualClock(SystemTimePoint system_start) : system_start_(system_start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SystemTimePoint ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_start_ + std::chrono::duration_cast<SystemTimePoint::duration>(now_ - start_);
}

bool ManualClock::arm_timer(detail::WaitNode& node, TimePoint deadline) {
  node.owner = &timers_;
  std::lock_guard lock(mu_);
  return timers_.arm(node, deadline, now_) == detail::TimerQueue::Armed::kDue;
}

std::size_t ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  std::optional<TimePoint> next;
  return timers_.fire_due(now_, next);
}

std::size_t ManualClock::pending() const { return timers_.size(); }
std::size_t ManualClock::parked() const { return timers_.parked(); }

}  // namespace base::rt
