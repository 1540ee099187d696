// The waiting machinery under every runtime primitive: intrusive wait nodes that a
// channel, timer queue or token links while a coroutine or a plain thread waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::rt::detail {

struct WaitNode;

// A queue a WaitNode can be linked into: a channel side, a timer queue, a token.
class WaitSource {
 public:
  // Unlinks `node` if it is still linked. Thread-safe: takes the source's own lock.
  virtual void withdraw(WaitNode& node) noexcept = 0;

 protected:
  ~WaitSource() = default;
};

// The party a node wakes. A source calls wake() under its own lock, after unlinking
// the node; the first wake of a wait wins and later ones return false.
class Waker {
 public:
  virtual bool wake(std::size_t branch) noexcept = 0;
  // Whether a wake already won (the waiter is about to run). For ManualClock::parked().
  [[nodiscard]] virtual bool woken() const noexcept = 0;

 protected:
  ~Waker() = default;
};

// One waiter in one source. Lives in the waiting coroutine's frame or on the
// waiting thread's stack; `linked` is guarded by the owner's lock. Destroying a node
// withdraws it, so a frame destroyed mid-wait never leaves a dangling link.
struct WaitNode {
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode() {
    if (owner != nullptr) owner->withdraw(*this);
  }

  // Wakes the node's waiter for its branch; see Waker::wake.
  bool wake() noexcept { return waker->wake(branch); }

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waker* waker = nullptr;
  WaitSource* owner = nullptr;  // set by the waiter before arming, never by the source
  // Holds the owner for as long as the node can be withdrawn, where the waiter does not
  // hold it otherwise (a select branch: its ends may be dropped while the select waits).
  // Released after the destructor's withdraw.
  std::shared_ptr<WaitSource> keep;
  std::size_t branch = 0;
  void* value = nullptr;  // a waiting sender's value, moved out by the receiver
  bool done = false;      // the source completed the request (value taken, lock handed over)
  bool linked = false;
  std::chrono::steady_clock::time_point deadline{};  // timer queues only
  std::uint64_t sequence = 0;                        // timer queues only: ties in arrival order
};

// An intrusive FIFO of nodes; the owner's lock guards it.
class WaitList {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

  void push_back(WaitNode& node) noexcept {
    node.prev = tail_;
    node.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &node;
    } else {
      head_ = &node;
    }
    tail_ = &node;
    node.linked = true;
  }

  void remove(WaitNode& node) noexcept {
    if (!node.linked) return;
    if (node.prev != nullptr) {
      node.prev->next = node.next;
    } else {
      head_ = node.next;
    }
    if (node.next != nullptr) {
      node.next->prev = node.prev;
    } else {
      tail_ = node.prev;
    }
    node.prev = node.next = nullptr;
    node.linked = false;
  }

  [[nodiscard]] WaitNode* pop_front() noexcept {
    WaitNode* node = head_;
    if (node != nullptr) remove(*node);
    return node;
  }

  // Unlinks and wakes every node (each waiter decides what the wake means).
  void wake_all() noexcept {
    while (WaitNode* node = pop_front()) node->wake();
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// A non-owning reference to the `arm` step of a wait: links the nodes and wakes the
// waker at once for a branch that is ready already.
class ArmFn {
 public:
  template <class F>
  ArmFn(F& f) noexcept  // implicit: built at the call site from a lambda
      : ctx_(&f), call_([](void* ctx) { (*static_cast<F*>(ctx))(); }) {}
  void operator()() const { call_(ctx_); }

 private:
  void* ctx_;
  void (*call_)(void*);
};

// Suspends a coroutine until one of its nodes is woken. Guarantees:
// - the coroutine resumes on its own executor (the wake posts), never inline in the
//   waking thread;
// - a wake during arming is held back until arming is over;
// - cancellation of the coroutine (a terminal signal on its slot) withdraws every node
//   and resumes it with system_error(operation_aborted), unless a wake came first.
// Coroutines using it run on a strand or a one-thread executor, as every task of
// Runtime::spawn does; cancellation signals are delivered there.
class CoroWaker final : public Waker {
 public:
  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

  explicit CoroWaker(std::span<WaitNode> nodes) noexcept;
  CoroWaker(const CoroWaker&) = delete;
  CoroWaker& operator=(const CoroWaker&) = delete;

  bool wake(std::size_t branch) noexcept override;
  [[nodiscard]] bool woken() const noexcept override { return claimed_.load(std::memory_order_acquire); }

  // Suspends until woken. Throws system_error(operation_aborted) when cancelled first.
  [[nodiscard]] boost::asio::awaitable<void> wait(ArmFn arm);

  // The branch whose wake resumed the coroutine.
  [[nodiscard]] std::size_t branch() const noexcept { return branch_; }

 private:
  struct OnCancel;
  void cancel() noexcept;
  void release() noexcept;

  static constexpr int kArming = 0;
  static constexpr int kArmed = 1;
  static constexpr int kWoken = 2;

  std::span<WaitNode> nodes_;
  std::optional<Handler> handler_;
  std::atomic<bool> claimed_{false};
  std::atomic<int> phase_{kArming};
  std::size_t branch_ = 0;
  bool aborted_ = false;
};

// Blocks a plain thread until one of its nodes is woken.
class ThreadWaker final : public Waker {
 public:
  bool wake(std::size_t branch) noexcept override {
    std::lock_guard lock(mu_);
    if (woken_) return false;
    woken_ = true;
    branch_ = branch;
    cv_.notify_one();
    return true;
  }

  [[nodiscard]] bool woken() const noexcept override {
    std::lock_guard lock(mu_);
    return woken_;
  }

  // Blocks until woken; returns the branch.
  std::size_t wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    return branch_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::size_t branch_ = 0;
};

// Throws system_error(operation_aborted) when the calling coroutine has been
// cancelled. A receive calls it after a wake and before taking, so a receive that
// lost a race (select, timeout) leaves its item in the channel.
[[nodiscard]] boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace base::rt::detail
