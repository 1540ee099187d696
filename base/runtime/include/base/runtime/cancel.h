// Cancellation tokens: a shared flag with an awaitable that completes on cancel,
// child tokens cancelled with their parent, and a select branch.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/detail/wait.h"

namespace base::rt {

namespace detail {
class TokenState;
}

// The token was cancelled before the operation finished.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) noexcept = default;
};

// A cancellation flag shared by its copies. Cancelling is one-way and wakes every
// waiter and every child token. All members are thread-safe.
class CancellationToken {
 public:
  // A new, independent token.
  CancellationToken();

  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  // A token cancelled when this one is (or later on its own, without touching the
  // parent). A child of a cancelled token starts cancelled.
  [[nodiscard]] CancellationToken child_token() const;

  // Completes once the token is cancelled, resuming on the calling coroutine's
  // executor. The waiting coroutine being cancelled throws system_error(operation_aborted).
  [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

  // select support; gives Cancelled.
  [[nodiscard]] bool select_arm(detail::WaitNode& node) const;
  [[nodiscard]] std::optional<Cancelled> select_take() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) noexcept;
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace base::rt
