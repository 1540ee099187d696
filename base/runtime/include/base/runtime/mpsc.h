// Multi-producer single-consumer channels: bounded (send waits while full) and
// unbounded. Usable from coroutines on any executor and from plain threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/check.h"
#include "base/runtime/detail/ring.h"
#include "base/runtime/detail/wait.h"

namespace base::rt {

enum class TrySendErrorKind { kFull, kClosed };

// try_send could not queue the value; it comes back in `value`.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  [[nodiscard]] bool is_full() const noexcept { return kind == TrySendErrorKind::kFull; }
  [[nodiscard]] bool is_closed() const noexcept { return kind == TrySendErrorKind::kClosed; }
};

// The receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
  T value;
};

enum class TryRecvError { kEmpty, kClosed };

namespace detail {

// Shared state of one channel. Sender nodes carry `value`; receiver nodes do not.
template <class T>
class MpscState final : public WaitSource {
 public:
  explicit MpscState(std::size_t capacity) : capacity_(capacity) {}

  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    if (node.value != nullptr) {
      send_waiters_.remove(node);
    } else {
      recv_waiters_.remove(node);
    }
  }

  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return std::unexpected(TrySendError<T>{TrySendErrorKind::kClosed, std::move(value)});
    if (!send_waiters_.empty() || queue_.size() >= capacity_) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::kFull, std::move(value)});
    }
    queue_.push_back(std::move(value));
    recv_waiters_.wake_all();
    return {};
  }

  // Queues *node.value now (done = true) or reports closed (done = false): true.
  // Otherwise links the node behind earlier waiting senders: false.
  [[nodiscard]] bool arm_send(WaitNode& node) {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return true;
    if (send_waiters_.empty() && queue_.size() < capacity_) {
      queue_.push_back(std::move(*static_cast<T*>(node.value)));
      node.done = true;
      recv_waiters_.wake_all();
      return true;
    }
    send_waiters_.push_back(node);
    return false;
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      if (closed_for_receiver()) return std::unexpected(TryRecvError::kClosed);
      return std::unexpected(TryRecvError::kEmpty);
    }
    T value = queue_.pop_front();
    // A freed slot goes to the longest-waiting sender: its value moves in directly.
    if (WaitNode* sender = send_waiters_.pop_front()) {
      queue_.push_back(std::move(*static_cast<T*>(sender->value)));
      sender->done = true;
      sender->wake();
    }
    return value;
  }

  // True when an item or the closed state is there to take; otherwise links the node.
  [[nodiscard]] bool arm_recv(WaitNode& node) {
    std::lock_guard lock(mu_);
    if (!queue_.empty() || closed_for_receiver()) return true;
    recv_waiters_.push_back(node);
    return false;
  }

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

  void drop_sender() noexcept {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mu_);
    recv_waiters_.wake_all();
  }

  // Refuses further sends; what is queued can still be received.
  void close() noexcept {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    send_waiters_.wake_all();  // done stays false: each sender gets its value back
  }

  // The receiver is gone: refuses sends and drops what is queued.
  void drop_receiver() noexcept {
    Ring<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      send_waiters_.wake_all();
      dropped = std::move(queue_);
    }
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  [[nodiscard]] std::size_t storage() const {
    std::lock_guard lock(mu_);
    return queue_.capacity();
  }

 private:
  [[nodiscard]] bool closed_for_receiver() const noexcept {
    return receiver_closed_ || senders_.load(std::memory_order_acquire) == 0;
  }

  mutable std::mutex mu_;
  Ring<T> queue_;
  const std::size_t capacity_;
  std::atomic<std::size_t> senders_{1};
  bool receiver_closed_ = false;
  WaitList recv_waiters_;
  WaitList send_waiters_;
};

// Copyable sender handle shared by Sender and UnboundedSender.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) noexcept : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) noexcept {
    if (this != &other) {
      SenderBase copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { reset(); }

  // True once the receiver is gone or closed.
  [[nodiscard]] bool is_closed() const { return state().is_closed(); }

 protected:
  explicit SenderBase(std::shared_ptr<MpscState<T>> state) noexcept : state_(std::move(state)) {}
  [[nodiscard]] MpscState<T>& state() const {
    base::check(state_ != nullptr, "channel sender used after move");
    return *state_;
  }
  void reset() noexcept {
    if (state_) state_->drop_sender();
    state_.reset();
  }
  std::shared_ptr<MpscState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a bounded channel. Copy it for more producers; the receiver sees
// closed once every copy is gone and the queue is drained. Thread-safe.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Queues `value`, waiting while the channel is full; waiting senders are served in
  // arrival order. Fails (value back) when the receiver is gone or closed. Resumes on
  // the calling coroutine's executor. Cancelled before the value is queued: throws
  // system_error(operation_aborted) and the value is dropped.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    detail::MpscState<T>& state = this->state();
    auto fast = state.try_send(std::move(value));
    if (fast) co_return std::expected<void, SendError<T>>{};
    if (fast.error().is_closed()) co_return std::unexpected(SendError<T>{std::move(fast.error().value)});
    value = std::move(fast.error().value);
    // Held while waiting, as in Receiver::recv: the sender may be gone before the task is.
    const std::shared_ptr<detail::MpscState<T>> held = this->state_;
    detail::WaitNode node;
    node.owner = &state;
    node.value = &value;
    detail::CoroWaker waker({&node, 1});
    auto arm = [&] {
      if (state.arm_send(node)) waker.wake(0);
    };
    co_await waker.wait(arm);
    if (node.done) co_return std::expected<void, SendError<T>>{};
    co_return std::unexpected(SendError<T>{std::move(value)});
  }

  // Queues `value` if there is room now; otherwise full or closed, value back.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
    return this->state().try_send(std::move(value));
  }

  // send() for plain threads: blocks the calling thread while the channel is full.
  [[nodiscard]] std::expected<void, SendError<T>> blocking_send(T value) const {
    detail::MpscState<T>& state = this->state();
    detail::WaitNode node;
    node.owner = &state;
    node.value = &value;
    detail::ThreadWaker waker;
    node.waker = &waker;
    if (!state.arm_send(node)) waker.wait();
    if (node.done) return {};
    return std::unexpected(SendError<T>{std::move(value)});
  }

  [[nodiscard]] std::size_t capacity() const { return this->state().capacity(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  using detail::SenderBase<T>::SenderBase;
};

// Sending end of an unbounded channel: send never waits. Copyable, thread-safe.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues `value`; fails (value back) when the receiver is gone or closed.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
    auto result = this->state().try_send(std::move(value));
    if (result) return {};
    return std::unexpected(SendError<T>{std::move(result.error().value)});
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

// Receiving end of a bounded or unbounded channel. One consumer at a time: recv,
// try_recv, blocking_recv and select must not run concurrently on one receiver.
// Dropping it closes the channel for senders and drops what is queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or nullopt once every sender is gone (or close() was called) and
  // the queue is drained. Resumes on the calling coroutine's executor. Cancelled:
  // throws system_error(operation_aborted) and takes nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    detail::MpscState<T>& state = this->state();
    // A waiting recv holds the channel's state: its owner may drop the receiver and the
    // senders while the task still waits here, and the task's node withdraws from that
    // state when the task is aborted afterwards.
    std::shared_ptr<detail::MpscState<T>> held;
    for (;;) {
      auto item = state.try_recv();
      if (item) co_return std::optional<T>(std::move(*item));
      if (item.error() == TryRecvError::kClosed) co_return std::nullopt;
      if (!held) held = state_;
      detail::WaitNode node;
      node.owner = &state;
      detail::CoroWaker waker({&node, 1});
      auto arm = [&] {
        if (state.arm_recv(node)) waker.wake(0);
      };
      co_await waker.wait(arm);
      co_await detail::throw_if_cancelled();
    }
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() { return state().try_recv(); }

  // recv() for plain threads: blocks the calling thread.
  [[nodiscard]] std::optional<T> blocking_recv() {
    detail::MpscState<T>& state = this->state();
    for (;;) {
      auto item = state.try_recv();
      if (item) return std::optional<T>(std::move(*item));
      if (item.error() == TryRecvError::kClosed) return std::nullopt;
      detail::WaitNode node;
      node.owner = &state;
      detail::ThreadWaker waker;
      node.waker = &waker;
      if (!state.arm_recv(node)) waker.wait();
    }
  }

  // Refuses further sends (waiting senders get their values back); queued items
  // can still be received.
  void close() { state().close(); }

  [[nodiscard]] std::size_t size() const { return state().size(); }
  // Items the queue has room for without allocating: grows with a burst, shrinks after.
  [[nodiscard]] std::size_t storage_capacity() const { return state().storage(); }

  // select support: readiness without consuming, then taking.
  [[nodiscard]] bool select_arm(detail::WaitNode& node) {
    node.owner = &state();
    node.keep = state_;
    return state().arm_recv(node);
  }
  [[nodiscard]] std::optional<std::optional<T>> select_take() {
    auto item = state().try_recv();
    if (item) return std::optional<std::optional<T>>(std::in_place, std::move(*item));
    if (item.error() == TryRecvError::kClosed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::MpscState<T>> state) noexcept : state_(std::move(state)) {}
  [[nodiscard]] detail::MpscState<T>& state() const {
    base::check(state_ != nullptr, "channel receiver used after move");
    return *state_;
  }

  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded channel holding at most `capacity` items (capacity > 0).
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  base::check(capacity > 0, "bounded channel capacity must be positive");
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound: memory grows with the backlog.
template <class T>
[[nodiscard]] std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace base::rt
