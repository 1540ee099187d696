// Cancellation token state: the flag, its waiters and its children.
#include "base/runtime/cancel.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace base::rt {

namespace detail {

class TokenState final : public WaitSource {
 public:
  void withdraw(WaitNode& node) noexcept override {
    std::lock_guard lock(mu_);
    waiters_.remove(node);
  }

  void cancel() {
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      waiters_.wake_all();
      children.swap(children_);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  [[nodiscard]] bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Registers `child`; false when this token is already cancelled.
  [[nodiscard]] bool adopt(const std::shared_ptr<TokenState>& child) {
    std::lock_guard lock(mu_);
    if (is_cancelled()) return false;
    // Children dropped since are pruned here, so a long-lived parent does not grow.
    std::erase_if(children_, [](const std::weak_ptr<TokenState>& weak) { return weak.expired(); });
    children_.push_back(child);
    return true;
  }

  [[nodiscard]] bool arm(WaitNode& node) {
    std::lock_guard lock(mu_);
    if (is_cancelled()) return true;
    waiters_.push_back(node);
    return false;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  WaitList waiters_;
  std::vector<std::weak_ptr<TokenState>> children_;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) noexcept
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->is_cancelled(); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  if (!state_->adopt(child)) child->cancel();
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  if (state_->is_cancelled()) co_return;
  auto state = state_;
  detail::WaitNode node;
  node.owner = state.get();
  detail::CoroWaker waker({&node, 1});
  auto arm = [&] {
    if (state->arm(node)) waker.wake(0);
  };
  co_await waker.wait(arm);
}

bool CancellationToken::select_arm(detail::WaitNode& node) const {
  node.owner = state_.get();
  return state_->arm(node);
}

std::optional<Cancelled> CancellationToken::select_take() const {
  if (state_->is_cancelled()) return Cancelled{};
  return std::nullopt;
}

}  // namespace base::rt
