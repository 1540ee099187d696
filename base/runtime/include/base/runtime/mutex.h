// A FIFO async mutex: its guard may be held across co_await, and waiters acquire
// strictly in arrival order.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

class AsyncMutex;

// Owns the lock until destroyed or unlock(); movable, usable on any thread.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  // Releases the lock now, handing it to the longest waiter if any.
  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

// Unlocking hands the lock straight to the first waiter, and a new locker never
// overtakes a waiter, so acquisition follows arrival order. Thread-safe; must outlive
// its guards and waiters.
class AsyncMutex final : private detail::WaitSource {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  // Waits for the lock; resumes on the calling coroutine's executor. Cancelled while
  // waiting: throws system_error(operation_aborted) and leaves the queue.
  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> lock();
  // The lock if it is free and nobody waits.
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();
  // lock() for plain threads.
  [[nodiscard]] AsyncMutexGuard blocking_lock();
  // Coroutines and threads queued for the lock now.
  [[nodiscard]] std::size_t waiters() const;

 private:
  friend class AsyncMutexGuard;
  void withdraw(detail::WaitNode& node) noexcept override;
  [[nodiscard]] bool arm(detail::WaitNode& node);
  void unlock() noexcept;

  mutable std::mutex mu_;
  bool locked_ = false;
  std::size_t waiting_ = 0;
  detail::WaitList waiters_;
};

}  // namespace base::rt
