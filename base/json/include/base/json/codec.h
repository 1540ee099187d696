// The typed JSON codec: one constexpr declaration per record, enum or union drives
// both decoding and encoding, with serde_json's rules and error texts.
// Every function here is reentrant and keeps no state (the per-type lookup tables
// are compile-time constants); nothing throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/error.h"

namespace base::json {

// The codec's value type: objects keep their keys in insertion order.
using Value = nlohmann::ordered_json;

// The member `key` of `object`, or null when `object` is no object or has no such member.
inline const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A one-member object {key: value}.
inline Value object_with(std::string_view key, Value value) {
  Value out = Value::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// Carries a type to the ADL declaration functions (json_record, json_enum, json_union,
// json_decode) declared next to the type, in the type's own namespace.
template <class T>
struct Tag {
  using type = T;
};

// Most alternative names one field, enumerator or union alternative may accept.
inline constexpr std::size_t kMaxAliases = 4;

// Deepest nesting of arrays and objects accepted, as serde_json: 127 levels pass.
inline constexpr int kRecursionLimit = 128;

// A name written on encode plus the aliases also accepted on decode.
struct Names {
  std::string_view name;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::uint8_t alias_count = 0;

  constexpr void add_alias(std::string_view alias) {
    if (alias_count == kMaxAliases) base::panic("json declaration: too many aliases");
    aliases[alias_count++] = alias;
  }
};

// One field of a record: its JSON name, the member it maps and how absence is read.
// A std::optional member reads missing or null as nullopt and writes null unless
// skip_if_none() is set.
template <class Owner, class M, bool SkipDefault = false>
struct Field {
  // Left out on encode when equal to the member of a default-constructed record.
  static constexpr bool kSkipDefault = SkipDefault;
  Names names;
  M Owner::*member;
  bool defaulted_ = false;  // missing keeps the default-constructed record's value
  bool skip_none_ = false;  // an empty optional is left out on encode

  [[nodiscard]] constexpr Field alias(std::string_view other) const {
    Field copy = *this;
    copy.names.add_alias(other);
    return copy;
  }
  [[nodiscard]] constexpr Field defaulted() const {
    Field copy = *this;
    copy.defaulted_ = true;
    return copy;
  }
  [[nodiscard]] constexpr Field skip_if_none() const {
    Field copy = *this;
    copy.skip_none_ = true;
    return copy;
  }
  // Left out on encode when equal to the member of a default-constructed record (an
  // empty list, false, the first enumerator, or the member's own initialiser); needs ==.
  [[nodiscard]] constexpr Field<Owner, M, true> skip_if_default() const {
    return Field<Owner, M, true>{names, member, defaulted_, skip_none_};
  }
};

template <class Owner, class M>
[[nodiscard]] constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{Names{name}, member};
}

// The fields of a record, in order: a plain aggregate with one base a field, so that
// a declaration costs the compiler one small class a field (std::tuple's constructors
// and their constraints are instantiated for every record otherwise). field_at<I>() finds
// the I-th field by its base.
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};
template <class Indices, class... Fs>
struct FieldSlots;
template <std::size_t... Is, class... Fs>
struct FieldSlots<std::index_sequence<Is...>, Fs...> : FieldSlot<Is, Fs>... {};
}  // namespace detail

template <class... Fs>
struct FieldList : detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr std::size_t kSize = sizeof...(Fs);
};

template <std::size_t I, class F>
[[nodiscard]] constexpr const F& field_at(const detail::FieldSlot<I, F>& slot) {
  return slot.value;
}

// Calls fn(field...) with the fields in order.
template <class Fn, class... Fs>
constexpr decltype(auto) apply_fields(Fn&& fn, const FieldList<Fs...>& fields) {
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) -> decltype(auto) {
    return std::forward<Fn>(fn)(field_at<Is>(fields)...);
  }(std::index_sequence_for<Fs...>{});
}

// A record declaration: the name used in "struct Name" messages and its fields in
// the order they are written. Unknown keys are ignored unless deny_unknown_fields();
// a JSON array of the field values in order is accepted unless without_array_form().
template <class T, class... Fs>
struct Record {
  std::string_view name;
  FieldList<Fs...> fields;
  bool deny_unknown_ = false;
  bool array_form_ = true;

  [[nodiscard]] constexpr Record deny_unknown_fields() const {
    Record copy = *this;
    copy.deny_unknown_ = true;
    return copy;
  }
  [[nodiscard]] constexpr Record without_array_form() const {
    Record copy = *this;
    copy.array_form_ = false;
    return copy;
  }
};

template <class T, class... Fs>
[[nodiscard]] constexpr Record<T, Fs...> record(std::string_view name, Fs... fields) {
  return Record<T, Fs...>{name, FieldList<Fs...>{{{fields}...}}};
}

// One enumerator written as a string.
template <class E>
struct Enumerator {
  E value;
  Names names;

  [[nodiscard]] constexpr Enumerator alias(std::string_view other) const {
    Enumerator copy = *this;
    copy.names.add_alias(other);
    return copy;
  }
};

template <class E>
[[nodiscard]] constexpr Enumerator<E> enumerator(E value, std::string_view name) {
  return Enumerator<E>{value, Names{name}};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<Enumerator<E>, N> items;
};

template <class E, class... Items>
[[nodiscard]] constexpr Enumeration<E, sizeof...(Items)> enumeration(std::string_view name,
                                                                     Items... items) {
  return Enumeration<E, sizeof...(Items)>{name, {items...}};
}

// How a std::variant is laid out in JSON, as serde's enum representations.
enum class Tagging : std::uint8_t { external, internal, adjacent, untagged };

// One alternative of a tagged union, in the variant's order. unit() marks an
// alternative without content (std::monostate is always one).
struct Alternative {
  Names names;
  bool unit_ = false;

  [[nodiscard]] constexpr Alternative alias(std::string_view other) const {
    Alternative copy = *this;
    copy.names.add_alias(other);
    return copy;
  }
  [[nodiscard]] constexpr Alternative unit() const {
    Alternative copy = *this;
    copy.unit_ = true;
    return copy;
  }
};

[[nodiscard]] constexpr Alternative alternative(std::string_view name) {
  return Alternative{Names{name}};
}

template <class V, std::size_t N>
struct Union {
  std::string_view name;
  Tagging tagging;
  std::string_view tag;      // internal and adjacent: the tag key
  std::string_view content;  // adjacent: the content key
  std::array<Alternative, N> alternatives;
};

// {"name": {...}} or "name" for unit alternatives.
template <class V, class... As>
[[nodiscard]] constexpr Union<V, sizeof...(As)> externally_tagged(std::string_view name, As... alts) {
  return {name, Tagging::external, {}, {}, {alts...}};
}

// {"type": "name", ...fields}; alternatives are records or units.
template <class V, class... As>
[[nodiscard]] constexpr Union<V, sizeof...(As)> internally_tagged(std::string_view name,
                                                                  std::string_view tag, As... alts) {
  return {name, Tagging::internal, tag, {}, {alts...}};
}

// {"t": "name", "c": content}; units leave the content out.
template <class V, class... As>
[[nodiscard]] constexpr Union<V, sizeof...(As)> adjacently_tagged(std::string_view name,
                                                                  std::string_view tag,
                                                                  std::string_view content,
                                                                  As... alts) {
  return {name, Tagging::adjacent, tag, content, {alts...}};
}

// The first alternative that decodes wins; std::monostate reads and writes null.
template <class V>
[[nodiscard]] constexpr Union<V, 0> untagged(std::string_view name) {
  return {name, Tagging::untagged, {}, {}, {}};
}

// Declarations, all constexpr and found by ADL in the type's namespace:
//   constexpr auto json_record(base::json::Tag<T>) { return record<T>("T", field(...), ...); }
//   constexpr auto json_enum(base::json::Tag<E>) { return enumeration<E>("E", enumerator(...), ...); }
//   constexpr auto json_union(base::json::Tag<V>) { return internally_tagged<V>("V", "type", ...); }
// A type with odd rules supplies its own pair instead:
//   base::Result<T> json_decode(base::json::Tag<T>, const base::json::Value&);
//   base::json::Value json_encode(const T&);

// A decoding failure with the place it happened ("." for the root, else like
// ".items[2].name"), for logs; the message is the same text decode() returns.
struct DecodeError {
  std::string message;
  std::string path;
};

// Parses JSON text as serde_json::from_str::<Value>: duplicate keys keep the last
// value, syntax errors read "<what> at line L column C".
[[nodiscard]] Result<Value> parse(std::string_view text);

// Writes a value like serde_json::to_string (no spaces) / to_string_pretty (two
// spaces). Floats are written shortest round-trip, non-finite ones as null.
[[nodiscard]] std::string write(const Value& value);
[[nodiscard]] std::string write_pretty(const Value& value);

// Decodes T from JSON text: syntax errors carry line and column, data errors are
// serde's plain texts; duplicate declared fields and trailing text are refused.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view text);

// As decode(), with the path of the value that failed.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_traced(std::string_view text);

// Decodes T from a value already in memory.
template <class T>
[[nodiscard]] Result<T> decode_value(const Value& value);

// Encodes T; records write their fields in declaration order.
template <class T>
[[nodiscard]] Value encode_value(const T& value);
template <class T>
[[nodiscard]] std::string encode(const T& value);
template <class T>
[[nodiscard]] std::string encode_pretty(const T& value);

// Message helpers for custom codecs (json_decode), worded as serde.
// "invalid type: <what got is>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Value& got, std::string_view expected);
// "unknown variant `x`, expected ..." listing `expected`.
[[nodiscard]] std::string unknown_variant(std::string_view got,
                                          std::span<const std::string_view> expected);

}  // namespace base::json

#include "base/json/detail/codec_impl.h"
