// The fair async read-write lock: one FIFO of readers and writers, hand-over on release.
#include "base/runtime/rwlock.h"

namespace asio = boost::asio;

namespace base::rt {

struct AsyncRwLock::Node : detail::WaitNode {
  bool writer = false;
};

AsyncReadGuard& AsyncReadGuard::operator=(AsyncReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncReadGuard::unlock() noexcept {
  if (AsyncRwLock* lock = std::exchange(lock_, nullptr)) lock->release_read();
}

AsyncWriteGuard& AsyncWriteGuard::operator=(AsyncWriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncWriteGuard::unlock() noexcept {
  if (AsyncRwLock* lock = std::exchange(lock_, nullptr)) lock->release_write();
}

void AsyncRwLock::grant_locked() noexcept {
  while (!writer_) {
    // Peek at the front without unlinking it first.
    detail::WaitNode* front = waiters_.pop_front();
    if (front == nullptr) return;
    auto* node = static_cast<Node*>(front);
    if (node->writer && readers_ > 0) {
      // Not yet: put it back at the front.
      detail::WaitList rest;
      while (detail::WaitNode* other = waiters_.pop_front()) rest.push_back(*other);
      waiters_.push_back(*node);
      while (detail::WaitNode* other = rest.pop_front()) waiters_.push_back(*other);
      return;
    }
    --waiting_;
    if (node->writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    node->done = true;
    node->wake();
  }
}

void AsyncRwLock::withdraw(detail::WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  if (!node.linked) return;
  waiters_.remove(node);
  --waiting_;
  // A writer that leaves the front may let the readers behind it in.
  grant_locked();
}

bool AsyncRwLock::arm(Node& node) {
  std::lock_guard lock(mu_);
  const bool free = node.writer ? (!writer_ && readers_ == 0) : !writer_;
  if (free && waiters_.empty()) {
    if (node.writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    node.done = true;
    return true;
  }
  waiters_.push_back(node);
  ++waiting_;
  return false;
}

void AsyncRwLock::release_read() noexcept {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) grant_locked();
}

void AsyncRwLock::release_write() noexcept {
  std::lock_guard lock(mu_);
  writer_ = false;
  grant_locked();
}

std::size_t AsyncRwLock::waiters() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  Node node;
  node.owner = this;
  detail::CoroWaker waker({static_cast<detail::WaitNode*>(&node), 1});
  auto arm_node = [&] {
    if (arm(node)) waker.wake(0);
  };
  co_await waker.wait(arm_node);
  co_return AsyncReadGuard(this);
}

asio::awaitable<AsyncWriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  Node node;
  node.writer = true;
  node.owner = this;
  detail::CoroWaker waker({static_cast<detail::WaitNode*>(&node), 1});
  auto arm_node = [&] {
    if (arm(node)) waker.wake(0);
  };
  co_await waker.wait(arm_node);
  co_return AsyncWriteGuard(this);
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return AsyncReadGuard(this);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return AsyncWriteGuard(this);
}

AsyncReadGuard AsyncRwLock::blocking_read() {
  Node node;
  node.owner = this;
  detail::ThreadWaker waker;
  node.waker = &waker;
  if (!arm(node)) waker.wait();
  return AsyncReadGuard(this);
}

AsyncWriteGuard AsyncRwLock::blocking_write() {
  Node node;
  node.writer = true;
  node.owner = this;
  detail::ThreadWaker waker;
  node.waker = &waker;
  if (!arm(node)) waker.wait();
  return AsyncWriteGuard(this);
}

}  // namespace base::rt
