// A fair async read-write lock: many readers or one writer, guards that may be held
// across co_await, and acquisition in arrival order (a waiting writer holds back later
// readers, so writers never starve).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

class AsyncRwLock;

// Shared ownership until destroyed or unlock(); movable, usable on any thread.
class [[nodiscard]] AsyncReadGuard {
 public:
  AsyncReadGuard(AsyncReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  AsyncReadGuard& operator=(AsyncReadGuard&& other) noexcept;
  AsyncReadGuard(const AsyncReadGuard&) = delete;
  AsyncReadGuard& operator=(const AsyncReadGuard&) = delete;
  ~AsyncReadGuard() { unlock(); }
  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
  AsyncRwLock* lock_;
};

// Exclusive ownership until destroyed or unlock(); movable, usable on any thread.
class [[nodiscard]] AsyncWriteGuard {
 public:
  AsyncWriteGuard(AsyncWriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  AsyncWriteGuard& operator=(AsyncWriteGuard&& other) noexcept;
  AsyncWriteGuard(const AsyncWriteGuard&) = delete;
  AsyncWriteGuard& operator=(const AsyncWriteGuard&) = delete;
  ~AsyncWriteGuard() { unlock(); }
  void unlock() noexcept;
  [[nodiscard]] bool owns_lock() const noexcept { return lock_ != nullptr; }

 private:
  friend class AsyncRwLock;
  explicit AsyncWriteGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
  AsyncRwLock* lock_;
};

// One queue of waiting readers and writers in arrival order. A release hands the lock
// straight to the front of the queue: a writer alone, or every reader up to the next
// waiting writer. A new locker never overtakes a waiter. Thread-safe; must outlive its
// guards and waiters.
class AsyncRwLock final : private detail::WaitSource {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock() = default;

  // Wait for shared or exclusive ownership; resume on the calling coroutine's
  // executor. Cancelled while waiting: throw system_error(operation_aborted) and leave
  // the queue (letting the waiters behind through when they now can).
  [[nodiscard]] boost::asio::awaitable<AsyncReadGuard> read();
  [[nodiscard]] boost::asio::awaitable<AsyncWriteGuard> write();
  // The lock when it can be had at once and nobody waits.
  [[nodiscard]] std::optional<AsyncReadGuard> try_read();
  [[nodiscard]] std::optional<AsyncWriteGuard> try_write();
  // read() and write() for plain threads.
  [[nodiscard]] AsyncReadGuard blocking_read();
  [[nodiscard]] AsyncWriteGuard blocking_write();
  // Coroutines and threads queued now.
  [[nodiscard]] std::size_t waiters() const;
  // Readers holding the lock now.
  [[nodiscard]] std::size_t readers() const;

 private:
  friend class AsyncReadGuard;
  friend class AsyncWriteGuard;
  struct Node;
  void withdraw(detail::WaitNode& node) noexcept override;
  [[nodiscard]] bool arm(Node& node);
  void release_read() noexcept;
  void release_write() noexcept;
  // Grants the front of the queue whatever can run now; called under mu_.
  void grant_locked() noexcept;

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t waiting_ = 0;
  detail::WaitList waiters_;  // every node is a Node
};

}  // namespace base::rt
