// The FIFO async mutex: direct hand-over from the unlocking guard to the first waiter.
#include "base/runtime/mutex.h"

namespace asio = boost::asio;

namespace base::rt {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

void AsyncMutex::withdraw(detail::WaitNode& node) noexcept {
  std::lock_guard lock(mu_);
  if (!node.linked) return;
  waiters_.remove(node);
  --waiting_;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool AsyncMutex::arm(detail::WaitNode& node) {
  std::lock_guard lock(mu_);
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    node.done = true;
    return true;
  }
  waiters_.push_back(node);
  ++waiting_;
  return false;
}

void AsyncMutex::unlock() noexcept {
  std::lock_guard lock(mu_);
  if (detail::WaitNode* next = waiters_.pop_front()) {
    // The lock stays taken and passes to the waiter.
    --waiting_;
    next->done = true;
    next->wake();
  } else {
    locked_ = false;
  }
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  detail::WaitNode node;
  node.owner = this;
  detail::CoroWaker waker({&node, 1});
  auto arm_node = [&] {
    if (arm(node)) waker.wake(0);
  };
  co_await waker.wait(arm_node);
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

AsyncMutexGuard AsyncMutex::blocking_lock() {
  detail::WaitNode node;
  node.owner = this;
  detail::ThreadWaker waker;
  node.waker = &waker;
  if (!arm(node)) waker.wait();
  return AsyncMutexGuard(this);
}

}  // namespace base::rt
