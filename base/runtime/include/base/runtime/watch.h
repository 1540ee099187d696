// Watch channel: the latest value, seen by any number of receivers, each told when
// a value newer than the one it last saw arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

namespace detail {

template <class T>
class WatchState final : public WaitSource {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  template <class F>
  void modify(F&& f) {
    {
      std::unique_lock lock(value_mu_);
      std::forward<F>(f)(value_);
      version_.fetch_add(1, std::memory_order_release);
    }
    std::lock_guard lock(mu_);
    waiters_.wake_all();
  }

  // True when a version other than `seen` is there, or no sender is left.
  [[nodiscard]] bool arm(WaitNode& node, std::uint64_t seen) {
    std::lock_guard lock(mu_);
    if (version() != seen || senders_.load(std::memory_order_acquire) == 0) return true;
    waiters_.push_back(node);
    return false;
  }

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() noexcept {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mu_);
    waiters_.wake_all();
  }
  void add_receiver() noexcept { receivers_.fetch_add(1, std::memory_order_relaxed); }
  void drop_receiver() noexcept { receivers_.fetch_sub(1, std::memory_order_acq_rel); }

  [[nodiscard]] std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  [[nodiscard]] bool closed() const noexcept { return senders_.load(std::memory_order_acquire) == 0; }
  [[nodiscard]] std::size_t receivers() const noexcept { return receivers_.load(std::memory_order_acquire); }

  mutable std::shared_mutex value_mu_;
  T value_;

 private:
  std::atomic<std::uint64_t> version_{0};  // bumped under value_mu_ held exclusively
  std::atomic<std::size_t> senders_{1};
  std::atomic<std::size_t> receivers_{1};
  std::mutex mu_;
  WaitList waiters_;
};

}  // namespace detail

// Read access to the current value; holds a shared lock, so keep it short and never
// across a co_await or a send on the same channel.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value) noexcept
      : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver;

// Publishes values. Copyable; receivers see closed once every copy is gone.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) noexcept : state_(other.state_) { state_->add_sender(); }
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (state_) state_->drop_sender();
  }

  // Replaces the value and wakes every receiver; fails (value back) when no
  // receiver is left, leaving the value unchanged.
  [[nodiscard]] std::expected<void, T> send(T value) const {
    if (state_->receivers() == 0) return std::unexpected(std::move(value));
    state_->modify([&](T& current) { current = std::move(value); });
    return {};
  }

  // Changes the value in place (even with no receiver) and wakes every receiver.
  template <class F>
  void send_modify(F&& f) const {
    state_->modify(std::forward<F>(f));
  }

  [[nodiscard]] WatchRef<T> borrow() const {
    return WatchRef<T>(std::shared_lock(state_->value_mu_), state_->value_);
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

  [[nodiscard]] std::size_t receiver_count() const noexcept { return state_->receivers(); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Follows the value. Copies share nothing but the channel: each tracks what it has
// seen. One consumer per receiver object.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) noexcept : state_(other.state_), seen_(other.seen_) {
    state_->add_receiver();
  }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The current value, without marking it seen.
  [[nodiscard]] WatchRef<T> borrow() const {
    return WatchRef<T>(std::shared_lock(state_->value_mu_), state_->value_);
  }

  // The current value, marked seen.
  [[nodiscard]] WatchRef<T> borrow_and_update() {
    std::shared_lock lock(state_->value_mu_);
    seen_ = state_->version();
    return WatchRef<T>(std::move(lock), state_->value_);
  }

  [[nodiscard]] bool has_changed() const noexcept { return state_->version() != seen_; }

  // Waits for a value newer than the last seen and marks it seen: true. False once
  // every sender is gone with nothing unseen. Resumes on the calling coroutine's
  // executor; cancelled: throws system_error(operation_aborted).
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    // Held while waiting, as in Receiver::recv: the owner may drop both ends first.
    std::shared_ptr<detail::WatchState<T>> held;
    for (;;) {
      if (auto result = select_take()) co_return *result;
      if (!held) held = state_;
      detail::WaitNode node;
      node.owner = state_.get();
      detail::CoroWaker waker({&node, 1});
      auto arm = [&] {
        if (state_->arm(node, seen_)) waker.wake(0);
      };
      co_await waker.wait(arm);
      co_await detail::throw_if_cancelled();
    }
  }

  [[nodiscard]] bool select_arm(detail::WaitNode& node) {
    node.owner = state_.get();
    node.keep = state_;
    return state_->arm(node, seen_);
  }
  [[nodiscard]] std::optional<bool> select_take() {
    const std::uint64_t version = state_->version();
    if (version != seen_) {
      seen_ = version;
      return true;
    }
    if (state_->closed()) return false;
    return std::nullopt;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen) noexcept
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  state_->add_receiver();
  return WatchReceiver<T>(state_, state_->version());
}

// A watch channel starting at `initial` (seen by the first receiver).
template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace base::rt
