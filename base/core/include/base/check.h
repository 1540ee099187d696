// Programming errors: conditions that cannot fail unless the program is wrong.
// They print their message and abort; they are never a way to report bad input.
#pragma once

#include <source_location>
#include <string_view>

namespace base {

// Prints "fatal: <message> (file:line)" on standard error and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Aborts with `message` when `condition` is false.
inline void check(bool condition, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!condition) [[unlikely]] panic(message, where);
}

}  // namespace base
