// select: waits on several receivers (mixed types), deadlines and cancellation tokens
// at once and takes from exactly one of them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

// What a branch gives when it wins: optional<T> for an mpsc or oneshot receiver
// (nullopt: closed), expected<T, BroadcastRecvError> for a broadcast receiver, bool
// for a watch receiver (false: closed), Elapsed for a Deadline, Cancelled for a token.
template <class B>
using SelectOutput = typename decltype(std::declval<std::remove_reference_t<B>&>().select_take())::value_type;

// One alternative per branch, in argument order; index() is the winning branch.
template <class... B>
using SelectResult = std::variant<SelectOutput<B>...>;

// A branch taking part only while `enabled` (a closed receiver, for instance, can be
// left out this way). Built by when(); gives what the wrapped branch gives.
template <class B>
class When {
 public:
  When(bool enabled, B branch) noexcept : enabled_(enabled), branch_(std::forward<B>(branch)) {}

  [[nodiscard]] bool select_arm(detail::WaitNode& node) { return enabled_ && branch_.select_arm(node); }
  [[nodiscard]] auto select_take() -> decltype(std::declval<std::remove_reference_t<B>&>().select_take()) {
    if (!enabled_) return std::nullopt;
    return branch_.select_take();
  }

 private:
  bool enabled_;
  B branch_;  // a reference for lvalue branches
};

// `branch` if `enabled`, otherwise a branch that never becomes ready.
template <class B>
[[nodiscard]] When<B> when(bool enabled, B&& branch) {
  return When<B>(enabled, std::forward<B>(branch));
}

namespace detail {

template <class... B>
boost::asio::awaitable<SelectResult<B...>> select_impl(B... branches) {
  constexpr std::size_t kCount = sizeof...(B);
  using Result = SelectResult<B...>;
  auto refs = std::tie(branches...);
  for (;;) {
    std::optional<Result> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(... || [&] {
        auto taken = std::get<I>(refs).select_take();
        if (!taken) return false;
        out.emplace(std::in_place_index<I>, std::move(*taken));
        return true;
      }());
    }(std::make_index_sequence<kCount>{});
    if (out) co_return std::move(*out);

    std::array<WaitNode, kCount> nodes;
    CoroWaker waker(nodes);
    auto arm = [&] {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(... || [&] {
          if (!std::get<I>(refs).select_arm(nodes[I])) return false;
          waker.wake(I);
          return true;
        }());
      }(std::make_index_sequence<kCount>{});
    };
    co_await waker.wait(arm);
    co_await throw_if_cancelled();
    // The nodes withdraw from every other branch as they go out of scope; only the
    // branch taken above loses an item.
  }
}

}  // namespace detail

// Waits until one branch is ready and takes from that branch only: branches that
// do not win keep their items. Ready branches are taken in argument order (biased),
// so put the branch that must not starve first, or rotate. Lvalue branches are
// referenced (they must outlive the co_await); temporaries such as after(clock, d)
// are moved into the operation. With every branch disabled it waits until cancelled.
// Resumes on the calling coroutine's executor;
// cancelled: throws system_error(operation_aborted) and takes nothing.
template <class... B>
[[nodiscard]] boost::asio::awaitable<SelectResult<B...>> select(B&&... branches) {
  static_assert(sizeof...(B) >= 1, "select needs at least one branch");
  return detail::select_impl<B...>(std::forward<B>(branches)...);
}

}  // namespace base::rt
