// The coroutine side of the waiting machinery: suspension, wake-up by posting, and
// cancellation through the coroutine's cancellation slot.
#include "base/runtime/detail/wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace base::rt::detail {

struct CoroWaker::OnCancel {
  CoroWaker* waker;
  void operator()(asio::cancellation_type type) const noexcept {
    if (type != asio::cancellation_type::none) waker->cancel();
  }
};

CoroWaker::CoroWaker(std::span<WaitNode> nodes) noexcept : nodes_(nodes) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].waker = this;
    nodes_[i].branch = i;
  }
}

bool CoroWaker::wake(std::size_t branch) noexcept {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  branch_ = branch;
  // Whoever moves the phase second (the waker or the end of arming) posts.
  if (phase_.exchange(kWoken, std::memory_order_acq_rel) == kArmed) release();
  return true;
}

void CoroWaker::cancel() noexcept {
  for (WaitNode& node : nodes_) {
    if (node.owner != nullptr) node.owner->withdraw(node);
  }
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
  aborted_ = true;
  if (phase_.exchange(kWoken, std::memory_order_acq_rel) == kArmed) release();
}

void CoroWaker::release() noexcept {
  // Nothing of *this is touched after the handler leaves it: the resumed coroutine
  // may destroy the waker at once.
  Handler handler = std::move(*handler_);
  asio::post(std::move(handler));
}

asio::awaitable<void> CoroWaker::wait(ArmFn arm) {
  auto initiate = [this, arm](Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{this});
    handler_.emplace(std::move(handler));
    arm();
    if (phase_.exchange(kArmed, std::memory_order_acq_rel) == kWoken) release();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace base::rt::detail
