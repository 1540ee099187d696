// Oneshot channel: one value from one sender to one receiver; a sender dropped
// without sending closes it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/check.h"
#include "base/runtime/detail/wait.h"
#include "base/runtime/mpsc.h"

namespace base::rt {

namespace detail {

template <class T>
class OneshotState final : public WaitSource {
 public:
  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  [[nodiscard]] std::expected<void, T> send(T value) {
    std::lock_guard lock(mu_);
    sender_alive_ = false;
    if (!receiver_alive_) return std::unexpected(std::move(value));
    value_.emplace(std::move(value));
    waiters_.wake_all();
    return {};
  }

  void drop_sender() noexcept {
    std::lock_guard lock(mu_);
    sender_alive_ = false;
    waiters_.wake_all();
  }

  void drop_receiver() noexcept {
    std::optional<T> dropped;
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    dropped.swap(value_);
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (value_) {
      T value = std::move(*value_);
      value_.reset();
      return value;
    }
    return std::unexpected(sender_alive_ ? TryRecvError::kEmpty : TryRecvError::kClosed);
  }

  [[nodiscard]] bool arm(WaitNode& node) {
    std::lock_guard lock(mu_);
    if (value_ || !sender_alive_) return true;
    waiters_.push_back(node);
    return false;
  }

  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(mu_);
    return receiver_alive_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends the one value. Move-only; send consumes the sender's right to send.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Delivers `value`; fails (value back) when the receiver is gone. Call once.
  [[nodiscard]] std::expected<void, T> send(T value) {
    base::check(state_ != nullptr, "oneshot sender used after send or move");
    auto state = std::move(state_);
    return state->send(std::move(value));
  }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const { return state_ == nullptr || !state_->receiver_alive(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receives the one value. One consumer at a time; thread-safe against the sender.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, or nullopt when the sender was dropped without sending (or the value
  // was taken already). Resumes on the calling coroutine's executor. Cancelled:
  // throws system_error(operation_aborted) and takes nothing.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    detail::OneshotState<T>& state = *state_;
    // Held while waiting, as in Receiver::recv: the owner may drop both ends first.
    std::shared_ptr<detail::OneshotState<T>> held;
    for (;;) {
      auto value = state.try_recv();
      if (value) co_return std::optional<T>(std::move(*value));
      if (value.error() == TryRecvError::kClosed) co_return std::nullopt;
      if (!held) held = state_;
      detail::WaitNode node;
      node.owner = &state;
      detail::CoroWaker waker({&node, 1});
      auto arm = [&] {
        if (state.arm(node)) waker.wake(0);
      };
      co_await waker.wait(arm);
      co_await detail::throw_if_cancelled();
    }
  }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() { return state_->try_recv(); }

  // recv() for plain threads.
  [[nodiscard]] std::optional<T> blocking_recv() {
    for (;;) {
      auto value = state_->try_recv();
      if (value) return std::optional<T>(std::move(*value));
      if (value.error() == TryRecvError::kClosed) return std::nullopt;
      detail::WaitNode node;
      node.owner = state_.get();
      detail::ThreadWaker waker;
      node.waker = &waker;
      if (!state_->arm(node)) waker.wait();
    }
  }

  [[nodiscard]] bool select_arm(detail::WaitNode& node) {
    node.owner = state_.get();
    node.keep = state_;
    return state_->arm(node);
  }
  [[nodiscard]] std::optional<std::optional<T>> select_take() {
    auto value = state_->try_recv();
    if (value) return std::optional<std::optional<T>>(std::in_place, std::move(*value));
    if (value.error() == TryRecvError::kClosed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace base::rt
