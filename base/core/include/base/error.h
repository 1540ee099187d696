// Errors as values: the result type most operations return and the helpers that
// word their messages as "step: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The error of most operations: a message made of the failed step, ": " and the
// cause ("send audio: connection reset"). Richer subsystems define their own enum.
template <class T>
using Result = std::expected<T, std::string>;

// A result without a value, for operations that only succeed or fail.
using Status = std::expected<void, std::string>;

// "step: cause" as an unexpected value, ready to return from a Result function.
[[nodiscard]] inline std::unexpected<std::string> fail(std::string_view step, std::string_view cause) {
  std::string message;
  message.reserve(step.size() + 2 + cause.size());
  message.append(step).append(": ").append(cause);
  return std::unexpected(std::move(message));
}

// A message used as it stands (the system's own error texts).
[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Prefixes the error of a failed result with the step that called it.
template <class T>
[[nodiscard]] Result<T> context(Result<T> result, std::string_view step) {
  if (!result) return fail(step, result.error());
  return result;
}

}  // namespace base
