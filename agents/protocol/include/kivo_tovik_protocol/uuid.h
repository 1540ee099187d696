// The UUID of the protocol records: base::Uuid with its JSON form (the hyphenated
// text), so records can carry identifiers through the typed codec.
#pragma once

#include <functional>

#include "base/json/codec.h"
#include "base/uuid.h"

namespace kivo_tovik_protocol {

// base::Uuid in every respect; only adds the JSON reading and writing below.
struct Uuid : base::Uuid {
  constexpr Uuid() noexcept = default;
  constexpr Uuid(const base::Uuid& id) noexcept : base::Uuid(id) {}  // NOLINT: a widening view
  [[nodiscard]] static Uuid new_v4() { return Uuid(base::Uuid::new_v4()); }
};

// Reads any text form base::Uuid::parse accepts; writes lower-case hyphenated text.
[[nodiscard]] base::Result<Uuid> json_decode(base::json::Tag<Uuid>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const Uuid& id);

}  // namespace kivo_tovik_protocol

template <>
struct std::hash<kivo_tovik_protocol::Uuid> : std::hash<base::Uuid> {};
