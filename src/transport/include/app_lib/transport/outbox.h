// A bounded queue of what goes out to one connected client. A client that reads slower
// than messages come must not grow our memory for as long as it stays: messages of a kind
// that supersedes itself (a level update is stale once the next one exists) make room by
// dropping the oldest of their kind; anything else that finds no room overflows the queue,
// and its consumer then closes the client instead of losing a message silently.
// Producers never wait; one consumer takes the messages in order.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"

namespace app_lib::transport {

struct OutboxLimits {
  std::size_t messages = 1024;  // queued at most
  std::size_t bytes = std::size_t{16} << 20;  // queued at most, by the sizes the producers give
  std::size_t per_kind = 16;  // queued at most of one superseding kind
};

// What became of one push.
enum class OutboxPush {
  queued,      // queued, nothing dropped
  superseded,  // queued (or, when only it could go, dropped) in place of older ones of its kind
  overflow,    // no room: the queue is closed, its consumer closes the client
  closed,      // the consumer is gone, or the queue closed before
};

template <class T>
class Outbox {
 public:
  explicit Outbox(OutboxLimits limits) : limits_(limits) {
    auto [bell, ringing] = base::rt::unbounded_channel<char>();
    bell_.emplace(std::move(bell));
    ringing_.emplace(std::move(ringing));
  }

  // Queues `value`. `kind` is empty for a message that must not be lost (an answer, a
  // notification that says something new) and names the kind otherwise; `bytes` is what
  // the message costs, as counted against the byte limit. Thread-safe, never waits.
  OutboxPush push(T value, std::string_view kind, std::size_t bytes) {
    std::lock_guard lock(mu_);
    if (closed_ || overflowed_) return overflowed_ ? OutboxPush::overflow : OutboxPush::closed;
    bool dropped = false;
    if (!kind.empty()) {
      std::size_t same = 0;
      for (const Item& item : queue_) same += item.kind == kind ? 1 : 0;
      if (same >= limits_.per_kind) {
        drop_first([&](const Item& item) { return item.kind == kind; });
        dropped = true;
      }
    }
    while (full(bytes) && drop_first([](const Item& item) { return !item.kind.empty(); })) dropped = true;
    if (full(bytes)) {
      if (!kind.empty()) return OutboxPush::superseded;  // the newest of its kind will follow
      overflowed_ = true;
      std::deque<Item> released;
      released.swap(queue_);
      queued_bytes_ = 0;
      ring();
      return OutboxPush::overflow;
    }
    queue_.push_back(Item{std::move(value), std::string(kind), bytes});
    queued_bytes_ += bytes;
    ring();
    return dropped ? OutboxPush::superseded : OutboxPush::queued;
  }

  // No more messages: the consumer takes what is queued, then sees the end.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ring();
  }

  // The consumer is gone: refuses pushes and drops what is queued.
  void release() {
    std::deque<Item> released;
    std::lock_guard lock(mu_);
    closed_ = true;
    released.swap(queue_);
    queued_bytes_ = 0;
  }

  // The next message, or nothing once the queue closed and is drained, or overflowed.
  // One consumer at a time.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto next = try_recv();
      if (next) co_return std::move(*next);
      if (next.error() == base::rt::TryRecvError::kClosed) co_return std::nullopt;
      (void)co_await ringing_->recv();
      std::lock_guard lock(mu_);
      rung_ = false;
    }
  }

  // The next message if one is queued.
  [[nodiscard]] std::expected<T, base::rt::TryRecvError> try_recv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      return std::unexpected(closed_ || overflowed_ ? base::rt::TryRecvError::kClosed : base::rt::TryRecvError::kEmpty);
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= item.bytes;
    return std::move(item.value);
  }

  [[nodiscard]] bool overflowed() const {
    std::lock_guard lock(mu_);
    return overflowed_;
  }
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_ || overflowed_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  [[nodiscard]] const OutboxLimits& limits() const noexcept { return limits_; }

 private:
  struct Item {
    T value;
    std::string kind;
    std::size_t bytes = 0;
  };

  [[nodiscard]] bool full(std::size_t adding) const {
    return queue_.size() >= limits_.messages || queued_bytes_ + adding > limits_.bytes;
  }
  template <class P>
  bool drop_first(P matches) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (!matches(*it)) continue;
      queued_bytes_ -= it->bytes;
      queue_.erase(it);
      return true;
    }
    return false;
  }
  // At most one ring waits in the bell: the consumer clears `rung_` once it took it.
  void ring() {
    if (rung_) return;
    rung_ = true;
    (void)bell_->send('\0');
  }

  const OutboxLimits limits_;
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  bool rung_ = false;
  std::optional<base::rt::UnboundedSender<char>> bell_;
  std::optional<base::rt::Receiver<char>> ringing_;
};

}  // namespace app_lib::transport
