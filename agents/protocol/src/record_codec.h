// Records whose JSON leaves out false flags or empty lists: the codec declares their
// fields on a type derived from the record (so decoding keeps the codec's own error
// texts), and encoding drops the keys the record leaves out.
#pragma once

#include <string_view>
#include <utility>

#include "base/json/codec.h"

namespace kivo_tovik_protocol::detail {

template <class Fields, class T>
[[nodiscard]] base::Result<T> decode_fields(const base::json::Value& v) {
  auto decoded = base::json::decode_value<Fields>(v);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return T(static_cast<T&&>(std::move(*decoded)));
}

template <class Fields, class T>
[[nodiscard]] base::json::Value encode_fields(const T& value) {
  return base::json::encode_value(Fields{value});
}

// Removes `key` from an object value.
inline void erase_key(base::json::Value& object, std::string_view key) { object.erase(std::string(key)); }

// Text decoding hands a custom decoder the raw tree, which may repeat keys: pass-through
// values keep the last of them, as every other value the codec reads.
inline void keep_last_of_repeated_keys(base::json::Value& value) { base::json::detail::normalize(value); }

}  // namespace kivo_tovik_protocol::detail
