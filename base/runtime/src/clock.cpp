// The timer queue, the real clock's timer thread, the manual clock and sleeps.
#include "base/runtime/clock.h"

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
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

// The thread sleeps in a read of a timer file set to the earliest deadline. A timer
// armed earlier than that moves the file's expiry from the arming thread, so a periodic
// task re-arming after its tick costs no wake-up of this thread: it wakes once per due
// deadline.
struct RealClock::Impl {
  detail::TimerQueue timers;
  std::mutex mu;
  int timer_fd = -1;
  // The expiry the timer file is set to; max while it is disarmed. Guarded by `mu`,
  // which the thread holds from its look at the queue until it has set the file.
  TimePoint set_for = TimePoint::max();
  bool stop = false;
  std::thread thread;

  Impl() {
    timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_fd < 0) throw std::system_error(errno, std::system_category(), "timerfd_create");
  }
  ~Impl() { ::close(timer_fd); }

  // Sets the file to expire at `at` (the steady clock is CLOCK_MONOTONIC); max disarms it.
  void set_timer(TimePoint at) {
    itimerspec spec{};
    if (at != TimePoint::max()) {
      const auto ns = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // Cannot fail for a valid descriptor and a normalised time.
    (void)::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    set_for = at;
  }

  void run() {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), "murmex-rt-timer");
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
        std::optional<TimePoint> next;
        timers.fire_due(std::chrono::steady_clock::now(), next);
        set_timer(next.value_or(TimePoint::max()));
      }
      // Returns once the expiry set last has passed, whoever set it; EINTR: look again.
      std::uint64_t expirations = 0;
      (void)::read(timer_fd, &expirations, sizeof expirations);
    }
  }

  void earliest_changed(TimePoint deadline) {
    std::lock_guard lock(mu);
    if (deadline < set_for) set_timer(deadline);
  }

  void request_stop() {
    std::lock_guard lock(mu);
    stop = true;
    set_timer(TimePoint::min() + std::chrono::nanoseconds(1));  // long past: expires at once
  }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RealClock::~RealClock() {
  impl_->request_stop();
  impl_->thread.join();
}

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

bool RealClock::arm_timer(detail::WaitNode& node, TimePoint deadline) {
  node.owner = &impl_->timers;
  auto armed = impl_->timers.arm(node, deadline, now());
  if (armed == detail::TimerQueue::Armed::kDue) return true;
  if (armed == detail::TimerQueue::Armed::kLinkedFirst) impl_->earliest_changed(deadline);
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
