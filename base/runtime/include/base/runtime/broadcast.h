// Broadcast channel with a fixed capacity: every receiver reads every value in order;
// one that falls behind by more than the capacity is told how many it lost. A value is
// held only until every receiver has read it (or gone).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/check.h"
#include "base/runtime/detail/wait.h"

namespace base::rt {

// Why a broadcast receive gave no value.
struct BroadcastRecvError {
  enum class Kind {
    kEmpty,   // try_recv only: nothing new yet
    kClosed,  // every sender is gone and this receiver has read everything
    kLagged,  // `lagged` values were overwritten before this receiver read them
  };
  Kind kind;
  std::uint64_t lagged = 0;

  [[nodiscard]] bool is_closed() const noexcept { return kind == Kind::kClosed; }
  [[nodiscard]] bool is_lagged() const noexcept { return kind == Kind::kLagged; }
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) noexcept = default;
};

namespace detail {

template <class T>
class BroadcastState final : public WaitSource {
 public:
  explicit BroadcastState(std::size_t capacity) : slots_(capacity) {}

  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  [[nodiscard]] std::expected<std::size_t, T> send(T value) {
    std::lock_guard lock(mu_);
    const std::size_t receivers = receivers_.load(std::memory_order_acquire);
    if (receivers == 0) return std::unexpected(std::move(value));
    Slot& slot = slots_[tail_ % slots_.size()];
    if (!slot.value) ++held_;
    slot.value = std::move(value);
    slot.unread = receivers;
    ++tail_;
    waiters_.wake_all();
    return receivers;
  }

  // Reads the value at `next` for a receiver, moving `next` on. The last receiver to
  // read a value takes it out of its slot, so nothing stays held once all have read it.
  [[nodiscard]] std::expected<T, BroadcastRecvError> try_recv(std::uint64_t& next) {
    std::lock_guard lock(mu_);
    const std::uint64_t oldest = oldest_held();
    if (next < oldest) {
      const std::uint64_t lost = oldest - next;
      next = oldest;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kLagged, lost});
    }
    if (next < tail_) {
      Slot& slot = slots_[next++ % slots_.size()];
      if (--slot.unread > 0) return T(*slot.value);
      T value = std::move(*slot.value);
      slot.value.reset();
      --held_;
      return value;
    }
    if (senders_.load(std::memory_order_acquire) == 0) {
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kClosed});
    }
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::kEmpty});
  }

  [[nodiscard]] bool arm(WaitNode& node, std::uint64_t next) {
    std::lock_guard lock(mu_);
    if (next != tail_ || senders_.load(std::memory_order_acquire) == 0) return true;
    waiters_.push_back(node);
    return false;
  }

  // A receiver starting after everything sent so far.
  [[nodiscard]] std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    receivers_.fetch_add(1, std::memory_order_acq_rel);
    return tail_;
  }
  // A receiver at `next` goes: the values it had still to read no longer wait for it.
  void drop_receiver(std::uint64_t next) noexcept {
    std::lock_guard lock(mu_);
    receivers_.fetch_sub(1, std::memory_order_acq_rel);
    for (std::uint64_t seq = std::max(next, oldest_held()); seq < tail_; ++seq) {
      Slot& slot = slots_[seq % slots_.size()];
      if (--slot.unread == 0) {
        slot.value.reset();
        --held_;
      }
    }
  }
  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() noexcept {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mu_);
    waiters_.wake_all();
  }
  [[nodiscard]] std::size_t receivers() const noexcept { return receivers_.load(std::memory_order_acquire); }
  [[nodiscard]] std::size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have still to read `value`
  };

  [[nodiscard]] std::uint64_t oldest_held() const noexcept {
    const std::uint64_t capacity = slots_.size();
    return tail_ > capacity ? tail_ - capacity : 0;
  }

  std::mutex mu_;
  std::vector<Slot> slots_;
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::size_t held_ = 0;    // slots holding a value some receiver has still to read
  std::atomic<std::size_t> senders_{1};
  std::atomic<std::size_t> receivers_{0};
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sends to every receiver. Copyable; thread-safe.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) noexcept : state_(other.state_) { state_->add_sender(); }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }

  // Stores `value` for every receiver, overwriting the oldest when full; returns
  // how many receivers there are. Fails (value back) when there is none.
  [[nodiscard]] std::expected<std::size_t, T> send(T value) const { return state_->send(std::move(value)); }

  // A receiver that gets the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const;

  [[nodiscard]] std::size_t receiver_count() const noexcept { return state_->receivers(); }

  // How many values the channel holds: those some receiver has still to read.
  [[nodiscard]] std::size_t held() const { return state_->held(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Reads every value in order. After a lag it goes on with the oldest value still
// held. Movable; one consumer per receiver object.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (state_) state_->drop_receiver(next_);
  }

  // The next value; kLagged (then the oldest retained value on the next call) or
  // kClosed once every sender is gone and everything is read. Resumes on the calling
  // coroutine's executor; cancelled: throws system_error(operation_aborted).
  [[nodiscard]] boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    // Held while waiting, as in Receiver::recv: the owner may drop both ends first.
    std::shared_ptr<detail::BroadcastState<T>> held;
    for (;;) {
      auto value = state_->try_recv(next_);
      if (value || value.error().kind != BroadcastRecvError::Kind::kEmpty) co_return value;
      if (!held) held = state_;
      detail::WaitNode node;
      node.owner = state_.get();
      detail::CoroWaker waker({&node, 1});
      auto arm = [&] {
        if (state_->arm(node, next_)) waker.wake(0);
      };
      co_await waker.wait(arm);
      co_await detail::throw_if_cancelled();
    }
  }

  [[nodiscard]] std::expected<T, BroadcastRecvError> try_recv() { return state_->try_recv(next_); }

  // recv() for plain threads.
  [[nodiscard]] std::expected<T, BroadcastRecvError> blocking_recv() {
    for (;;) {
      auto value = state_->try_recv(next_);
      if (value || value.error().kind != BroadcastRecvError::Kind::kEmpty) return value;
      detail::WaitNode node;
      node.owner = state_.get();
      detail::ThreadWaker waker;
      node.waker = &waker;
      if (!state_->arm(node, next_)) waker.wait();
    }
  }

  // A new receiver on the same channel starting after everything sent so far.
  [[nodiscard]] BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_, state_->subscribe()); }

  [[nodiscard]] bool select_arm(detail::WaitNode& node) {
    node.owner = state_.get();
    node.keep = state_;
    return state_->arm(node, next_);
  }
  [[nodiscard]] std::optional<std::expected<T, BroadcastRecvError>> select_take() {
    auto value = state_->try_recv(next_);
    if (!value && value.error().kind == BroadcastRecvError::Kind::kEmpty) return std::nullopt;
    return value;
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next) noexcept
      : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(state_, state_->subscribe());
}

// A broadcast channel keeping up to `capacity` unread values (capacity > 0).
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  base::check(capacity > 0, "broadcast channel capacity must be positive");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  std::uint64_t next = state->subscribe();
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, next)};
}

}  // namespace base::rt
