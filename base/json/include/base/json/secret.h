// Encoding values that hold secrets (passwords, codes, tokens) without leaving a copy of
// them in freed memory.
#pragma once

#include <string>

#include "base/json/codec.h"

namespace base::json {

// write() of `value` into storage reserved once for its largest possible size, then
// every string of `value` (keys included) overwritten with zero bytes before the caller
// releases it; `value`'s strings are left empty (keys keep their length, zeroed).
[[nodiscard]] std::string write_and_wipe(Value& value);

// As encode(): no copy of a string of `value` is left in freed memory, as the text goes
// into storage reserved once and the intermediate value is wiped before it is released.
// The caller wipes the result.
template <class T>
[[nodiscard]] std::string encode_secret(const T& value) {
  Value tree = encode_value(value);
  return write_and_wipe(tree);
}

}  // namespace base::json
