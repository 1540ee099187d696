// Time for the runtime: the injectable Clock (steady and system now, waits until a
// deadline), the real clock, a manual clock for tests, and sleep helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

namespace detail {

// Waiting nodes ordered by deadline, ties in arrival order. Thread-safe.
class TimerQueue final : public WaitSource {
 public:
  enum class Armed { kDue, kLinked, kLinkedFirst };

  // Links `node` for `deadline` unless it is due at `now`.
  [[nodiscard]] Armed arm(WaitNode& node, std::chrono::steady_clock::time_point deadline,
                          std::chrono::steady_clock::time_point now);
  void withdraw(WaitNode& node) noexcept override;
  // Wakes every node due at `now` in deadline order; returns how many and stores the
  // next deadline still pending.
  std::size_t fire_due(std::chrono::steady_clock::time_point now,
                       std::optional<std::chrono::steady_clock::time_point>& next);
  [[nodiscard]] std::size_t size() const;
  // Linked nodes whose waiter has not been woken by another source yet.
  [[nodiscard]] std::size_t parked() const;

 private:
  struct ByDeadline {
    bool operator()(const WaitNode* a, const WaitNode* b) const noexcept {
      if (a->deadline != b->deadline) return a->deadline < b->deadline;
      return a->sequence < b->sequence;
    }
  };
  mutable std::mutex mu_;
  std::set<WaitNode*, ByDeadline> nodes_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace detail

// Where the runtime and everything on it gets time. Implementations are thread-safe;
// a clock must outlive every wait on it.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  [[nodiscard]] virtual TimePoint now() const = 0;
  [[nodiscard]] virtual SystemTimePoint system_now() const = 0;

  // Completes once now() >= deadline, resuming on the calling coroutine's executor.
  // Cancelled first: throws system_error(operation_aborted).
  [[nodiscard]] boost::asio::awaitable<void> wait_until(TimePoint deadline);

  // Links `node` to be woken at `deadline`; true (nothing linked) when already due.
  // The hook wait_until and select deadlines build on.
  [[nodiscard]] virtual bool arm_timer(detail::WaitNode& node, TimePoint deadline) = 0;
};

// The machine's steady and system clocks. One internal thread ("murmex-rt-timer")
// wakes due waiters; it starts with the clock and stops when the clock is destroyed.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTimePoint system_now() const override;
  [[nodiscard]] bool arm_timer(detail::WaitNode& node, TimePoint deadline) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A clock that moves only when told: advance() sets the time forward and wakes due
// waiters in deadline order (ties in arrival order). Woken coroutines resume on their
// own executors after advance() returns. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTimePoint system_start = SystemTimePoint(std::chrono::hours(24 * 365 * 50)));

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTimePoint system_now() const override;
  [[nodiscard]] bool arm_timer(detail::WaitNode& node, TimePoint deadline) override;

  // Moves time forward by `d` and wakes every waiter now due; returns how many.
  std::size_t advance(Duration d);
  // Waiters currently pending, so a test can tell a task has reached its wait.
  [[nodiscard]] std::size_t pending() const;
  // Pending waiters that no other source (a channel, a lock) has woken meanwhile: the
  // ones really parked on this clock, so a test driving several threads can tell they
  // have all settled before it advances.
  [[nodiscard]] std::size_t parked() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  const TimePoint start_{};
  const SystemTimePoint system_start_;
  detail::TimerQueue timers_;
};

// Sleeps for `d` on `clock`; cancellable like Clock::wait_until.
[[nodiscard]] boost::asio::awaitable<void> sleep(Clock& clock, Clock::Duration d);
// Sleeps until `deadline` on `clock`; cancellable like Clock::wait_until.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::TimePoint deadline);

// A deadline passed before the operation finished.
struct Elapsed {
  [[nodiscard]] static constexpr std::string_view message() noexcept { return "deadline has elapsed"; }
  friend bool operator==(Elapsed, Elapsed) noexcept = default;
};

// A select branch that becomes ready at a deadline on a clock; gives Elapsed.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::TimePoint at) noexcept : clock_(&clock), at_(at) {}

  [[nodiscard]] Clock::TimePoint at() const noexcept { return at_; }

  [[nodiscard]] bool select_arm(detail::WaitNode& node) { return clock_->arm_timer(node, at_); }
  [[nodiscard]] std::optional<Elapsed> select_take() const {
    if (clock_->now() >= at_) return Elapsed{};
    return std::nullopt;
  }

 private:
  Clock* clock_;
  Clock::TimePoint at_;
};

// A select branch ready `d` from now.
[[nodiscard]] inline Deadline after(Clock& clock, Clock::Duration d) { return Deadline(clock, clock.now() + d); }
// A select branch ready at `at`.
[[nodiscard]] inline Deadline until(Clock& clock, Clock::TimePoint at) { return Deadline(clock, at); }

}  // namespace base::rt
