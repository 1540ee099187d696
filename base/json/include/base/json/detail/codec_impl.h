// Templates behind base/json/codec.h: the decode and encode walks over declared
// types. Included by codec.h only; nothing here is part of the public interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace base::json::detail {

// The members of an object value. Text decoding appends to it directly so that
// repeated keys stay visible to the record decoder.
using Members = Value::object_t::Container;

[[nodiscard]] inline Members& members_of(Value& object) {
  return *object.get_ptr<Value::object_t*>();
}

// Nesting allowed while walking a value; the text parser already stops at
// kRecursionLimit, this only guards values built in memory.
inline constexpr int kDecodeDepthLimit = 2 * kRecursionLimit + 8;

// State of one decode: the first error, the path to it and the nesting depth.
struct Ctx {
  std::string error;
  std::vector<std::string> path;  // innermost segment first, filled while unwinding
  int depth = 0;
  bool owned = false;   // the value tree belongs to this decode: strings may be moved out
  bool dedupe = false;  // the tree came from text and may repeat keys
  bool trace = false;   // collect path segments
};

// Error recorders (codec.cpp). Each stores serde's text in ctx.error and returns false.
[[nodiscard]] bool fail_invalid_type(Ctx& ctx, const Value& got, std::string_view expected,
                                     std::string_view expected_name = {});
[[nodiscard]] bool fail_invalid_unsigned(Ctx& ctx, std::uint64_t got, std::string_view expected);
[[nodiscard]] bool fail_invalid_signed(Ctx& ctx, std::int64_t got, std::string_view expected);
[[nodiscard]] bool fail_invalid_length(Ctx& ctx, std::size_t length, std::string_view expected);
[[nodiscard]] bool fail_missing_field(Ctx& ctx, std::string_view name);
[[nodiscard]] bool fail_duplicate_field(Ctx& ctx, std::string_view name);
[[nodiscard]] bool fail_unknown_field(Ctx& ctx, std::string_view key,
                                      std::span<const std::string_view> expected);
[[nodiscard]] bool fail_unknown_variant(Ctx& ctx, std::string_view key,
                                        std::span<const std::string_view> expected);
[[nodiscard]] bool fail_message(Ctx& ctx, std::string_view message);
[[nodiscard]] bool fail_untagged(Ctx& ctx, std::string_view name);
[[nodiscard]] bool fail_short_record(Ctx& ctx, std::size_t length, std::string_view name,
                                     std::size_t fields);
[[nodiscard]] bool fail_recursion(Ctx& ctx);
void note_key(Ctx& ctx, std::string_view key);
void note_index(Ctx& ctx, std::size_t index);
[[nodiscard]] std::string join_path(const std::vector<std::string>& innermost_first);

// Keeps the last value of repeated keys, in the first occurrence's place, at every
// level (serde_json::Value's reading of such text).
void normalize(Value& value);

// The f64 whose shortest digits are those of `value` (0.1f gives 0.1), so an f32
// writes as it reads.
[[nodiscard]] double float_as_double(float value);

// Text parsed into a tree that keeps repeated keys; `trailing` holds the trailing
// characters error when text follows the value (reported after data errors).
struct ParsedText {
  Value root;
  std::string trailing;
};
[[nodiscard]] Result<ParsedText> parse_text(std::string_view text);

// ---- type classification --------------------------------------------------------

template <class>
inline constexpr bool kDependentFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept HasRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept HasEnum = std::is_enum_v<T> && requires { json_enum(Tag<T>{}); };
template <class T>
concept HasUnion = IsVariant<T>::value && requires { json_union(Tag<T>{}); };
template <class T>
concept HasCustom = requires(const Value& v, const T& t) {
  { json_decode(Tag<T>{}, v) } -> std::same_as<Result<T>>;
  { json_encode(t) } -> std::same_as<Value>;
};

template <class T>
concept FixedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                       !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t>;

template <FixedInteger I>
[[nodiscard]] consteval std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return kSigned ? "i8" : "u8";
    case 2: return kSigned ? "i16" : "u16";
    case 4: return kSigned ? "i32" : "u32";
    default: return kSigned ? "i64" : "u64";
  }
}

template <class T>
inline constexpr auto kRecord = json_record(Tag<T>{});
template <class T>
inline constexpr auto kEnum = json_enum(Tag<T>{});
template <class T>
inline constexpr auto kUnion = json_union(Tag<T>{});

// ---- name lookup ----------------------------------------------------------------

struct NameEntry {
  std::string_view name;
  std::uint16_t index;
};

// Every accepted name of a declaration. `sorted` answers lookups in O(log n);
// `listed` is the order serde's messages list them: per item, its names sorted.
template <std::size_t N>
struct NameTable {
  std::array<NameEntry, N> sorted{};
  std::array<std::string_view, N> listed{};

  [[nodiscard]] constexpr int find(std::string_view key) const {
    if constexpr (N <= 8) {
      for (const NameEntry& e : sorted) {
        if (e.name == key) return e.index;
      }
      return -1;
    } else {
      const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                       [](const NameEntry& e, std::string_view k) { return e.name < k; });
      return it != sorted.end() && it->name == key ? it->index : -1;
    }
  }
};

template <std::size_t K>
[[nodiscard]] constexpr std::size_t count_names(const std::array<Names, K>& items) {
  std::size_t n = 0;
  for (const Names& item : items) n += 1 + item.alias_count;
  return n;
}

template <std::size_t N, std::size_t K>
[[nodiscard]] constexpr NameTable<N> make_table(const std::array<Names, K>& items) {
  NameTable<N> table{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < K; ++i) {
    const std::size_t first = at;
    const auto index = static_cast<std::uint16_t>(i);
    table.listed[at] = items[i].name;
    table.sorted[at++] = NameEntry{items[i].name, index};
    for (std::size_t a = 0; a < items[i].alias_count; ++a) {
      table.listed[at] = items[i].aliases[a];
      table.sorted[at++] = NameEntry{items[i].aliases[a], index};
    }
    std::sort(table.listed.begin() + static_cast<std::ptrdiff_t>(first),
              table.listed.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::sort(table.sorted.begin(), table.sorted.end(),
            [](const NameEntry& a, const NameEntry& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < N; ++i) {
    if (table.sorted[i - 1].name == table.sorted[i].name) {
      base::panic("json declaration: a name is declared twice");
    }
  }
  return table;
}

// ---- forward declarations of the walks ------------------------------------------

template <class T>
[[nodiscard]] bool decode_into(const Value& v, T& out, Ctx& ctx);
template <class T>
void encode_into(const T& v, Value& out);

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(Ctx& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~DepthGuard() { --ctx_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  [[nodiscard]] bool exceeded() const { return ctx_.depth > kDecodeDepthLimit; }

 private:
  Ctx& ctx_;
};

// ---- records --------------------------------------------------------------------

template <class T>
struct RecordInfo {
  static constexpr const auto& kDecl = kRecord<T>;
  static constexpr std::size_t kFields = std::remove_cvref_t<decltype(kDecl.fields)>::kSize;
  static constexpr std::array<Names, kFields> kNames = apply_fields(
      [](const auto&... f) { return std::array<Names, kFields>{f.names...}; }, kDecl.fields);
  static constexpr std::size_t kNameCount = count_names(kNames);
  static constexpr NameTable<kNameCount> kTable = make_table<kNameCount>(kNames);
  static constexpr std::array<bool, kFields> kDefaulted = apply_fields(
      [](const auto&... f) { return std::array<bool, kFields>{f.defaulted_...}; }, kDecl.fields);
};

template <class T>
using FieldDecoder = bool (*)(const Value&, T&, Ctx&);

template <class T, std::size_t I>
[[nodiscard]] bool decode_field(const Value& v, T& out, Ctx& ctx) {
  constexpr const auto& f = field_at<I>(RecordInfo<T>::kDecl.fields);
  return decode_into(v, out.*(f.member), ctx);
}

template <class T, std::size_t... I>
[[nodiscard]] constexpr std::array<FieldDecoder<T>, sizeof...(I)> field_decoders(std::index_sequence<I...>) {
  return {&decode_field<T, I>...};
}

// A field the object did not carry: optional reads as nullopt, defaulted keeps the
// default-constructed value, anything else is missing.
template <class T, std::size_t I>
[[nodiscard]] bool settle_absent(T& out, Ctx& ctx) {
  constexpr const auto& f = field_at<I>(RecordInfo<T>::kDecl.fields);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  if constexpr (f.defaulted_) {
    return true;
  } else if constexpr (IsOptional<M>::value) {
    (out.*(f.member)).reset();
    return true;
  } else {
    return fail_missing_field(ctx, f.names.name);
  }
}

template <class T, std::size_t... I>
[[nodiscard]] bool settle_all(const bool* seen, T& out, Ctx& ctx, std::index_sequence<I...>) {
  return ((seen[I] || settle_absent<T, I>(out, ctx)) && ...);
}

// Reads a record from an object (keys in any order, `skip` being an enclosing
// union's tag) or, unless the declaration turns it off, from an array of values.
template <class T>
[[nodiscard]] bool decode_record(const Value& v, T& out, Ctx& ctx, const std::string_view* skip = nullptr) {
  using Info = RecordInfo<T>;
  constexpr std::size_t kN = Info::kFields;
  static constexpr std::array<FieldDecoder<T>, kN> kDecoders =
      field_decoders<T>(std::make_index_sequence<kN>{});
  const DepthGuard guard(ctx);
  if (guard.exceeded()) return fail_recursion(ctx);

  if (const auto* object = v.get_ptr<const Value::object_t*>()) {
    std::array<bool, (kN == 0 ? 1 : kN)> seen{};
    for (const auto& [key, value] : *object) {
      if (skip != nullptr && key == *skip) continue;
      const int i = Info::kTable.find(key);
      if (i < 0) {
        if constexpr (Info::kDecl.deny_unknown_) {
          return fail_unknown_field(ctx, key, Info::kTable.listed);
        } else {
          continue;
        }
      }
      const auto index = static_cast<std::size_t>(i);
      if (seen[index]) return fail_duplicate_field(ctx, Info::kNames[index].name);
      seen[index] = true;
      if (!kDecoders[index](value, out, ctx)) {
        note_key(ctx, key);
        return false;
      }
    }
    return settle_all<T>(seen.data(), out, ctx, std::make_index_sequence<kN>{});
  }
  if constexpr (Info::kDecl.array_form_) {
    if (const auto* array = v.get_ptr<const Value::array_t*>()) {
      const std::size_t length = array->size();
      for (std::size_t i = 0; i < length && i < kN; ++i) {
        if (!kDecoders[i]((*array)[i], out, ctx)) {
          note_index(ctx, i);
          return false;
        }
      }
      for (std::size_t i = length; i < kN; ++i) {
        if (!Info::kDefaulted[i]) return fail_short_record(ctx, length, Info::kDecl.name, kN);
      }
      if (length > kN) return fail_invalid_length(ctx, length, "fewer elements in array");
      return true;
    }
  }
  return fail_invalid_type(ctx, v, "struct ", Info::kDecl.name);
}

// Writes the fields in declaration order, after an optional leading tag.
template <class T>
void encode_record(const T& in, Value& out, std::string_view tag_key = {},
                   std::string_view tag_value = {}) {
  constexpr const auto& decl = RecordInfo<T>::kDecl;
  out = Value::object();
  Members& members = members_of(out);
  members.reserve(RecordInfo<T>::kFields + (tag_key.empty() ? 0 : 1));
  if (!tag_key.empty()) members.emplace_back(std::string(tag_key), Value(std::string(tag_value)));
  apply_fields(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = in.*(f.member);
              using M = std::remove_cvref_t<decltype(member)>;
              if constexpr (IsOptional<M>::value) {
                if (f.skip_none_ && !member.has_value()) return;
              }
              if constexpr (std::remove_cvref_t<decltype(f)>::kSkipDefault) {
                static const T kDefault{};
                if (member == kDefault.*(f.member)) return;
              }
              members.emplace_back(std::string(f.names.name), Value());
              encode_into(member, members.back().second);
            }(),
            ...);
      },
      decl.fields);
}

// ---- enums ----------------------------------------------------------------------

template <class E>
struct EnumInfo {
  static constexpr const auto& kDecl = kEnum<E>;
  static constexpr std::size_t kItems = kDecl.items.size();
  static constexpr std::array<Names, kItems> kNames = [] {
    std::array<Names, kItems> names{};
    for (std::size_t i = 0; i < kItems; ++i) names[i] = kDecl.items[i].names;
    return names;
  }();
  static constexpr std::size_t kNameCount = count_names(kNames);
  static constexpr NameTable<kNameCount> kTable = make_table<kNameCount>(kNames);
};

// "name", or {"name": null} as serde_json also accepts for unit variants.
template <class E>
[[nodiscard]] bool decode_enum(const Value& v, E& out, Ctx& ctx) {
  using Info = EnumInfo<E>;
  const std::string* name = v.get_ptr<const std::string*>();
  if (name == nullptr) {
    const auto* object = v.get_ptr<const Value::object_t*>();
    if (object == nullptr) return fail_invalid_type(ctx, v, "enum ", Info::kDecl.name);
    if (object->size() != 1) return fail_message(ctx, "invalid value: map, expected map with a single key");
    const auto& [key, content] = object->front();
    const int i = Info::kTable.find(key);
    if (i < 0) return fail_unknown_variant(ctx, key, Info::kTable.listed);
    if (!content.is_null()) return fail_invalid_type(ctx, content, "unit");
    out = Info::kDecl.items[static_cast<std::size_t>(i)].value;
    return true;
  }
  const int i = Info::kTable.find(*name);
  if (i < 0) return fail_unknown_variant(ctx, *name, Info::kTable.listed);
  out = Info::kDecl.items[static_cast<std::size_t>(i)].value;
  return true;
}

template <class E>
[[nodiscard]] std::string_view enum_name(E value) {
  for (const auto& item : EnumInfo<E>::kDecl.items) {
    if (item.value == value) return item.names.name;
  }
  base::panic("json encode: enumerator without a declared name");
}

// ---- unions ---------------------------------------------------------------------

template <class V>
struct UnionInfo {
  static constexpr const auto& kDecl = kUnion<V>;
  static constexpr std::size_t kAlts = std::variant_size_v<V>;
  static constexpr bool kUntagged = kDecl.tagging == Tagging::untagged;
  static_assert(kUntagged || kDecl.alternatives.size() == kAlts,
                "a tagged union declares one alternative per variant type, in order");
  static constexpr std::size_t kDeclared = kDecl.alternatives.size();
  static constexpr std::array<Names, kDeclared> kNames = [] {
    std::array<Names, kDeclared> names{};
    for (std::size_t i = 0; i < kDeclared; ++i) names[i] = kDecl.alternatives[i].names;
    return names;
  }();
  static constexpr std::size_t kNameCount = count_names(kNames);
  static constexpr NameTable<kNameCount> kTable = make_table<kNameCount>(kNames);

  template <std::size_t I>
  static constexpr bool kUnit = std::is_same_v<std::variant_alternative_t<I, V>, std::monostate> ||
                                (!kUntagged && kDecl.alternatives[I].unit_);
  static constexpr std::array<bool, kAlts> kUnits = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kAlts>{kUnit<I>...};
  }(std::make_index_sequence<kAlts>{});
  static constexpr std::array<bool, kAlts> kRecords = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, kAlts>{HasRecord<std::variant_alternative_t<I, V>>...};
  }(std::make_index_sequence<kAlts>{});
};

template <class V>
using AltDecoder = bool (*)(const Value*, V&, Ctx&, const std::string_view*);

// Emplaces alternative I, reading it from `content` (the whole object for an
// internally tagged union, whose tag is skipped).
template <class V, std::size_t I>
[[nodiscard]] bool decode_alternative(const Value* content, V& out, Ctx& ctx, const std::string_view* skip) {
  using A = std::variant_alternative_t<I, V>;
  if constexpr (UnionInfo<V>::template kUnit<I>) {
    out.template emplace<I>();
    return true;
  } else {
    A& alt = out.template emplace<I>();
    if constexpr (HasRecord<A>) {
      if (skip != nullptr) return decode_record(*content, alt, ctx, skip);
    } else {
      static_assert(UnionInfo<V>::kDecl.tagging != Tagging::internal,
                    "internally tagged alternatives are records or units");
    }
    return decode_into(*content, alt, ctx);
  }
}

template <class V, std::size_t... I>
[[nodiscard]] constexpr std::array<AltDecoder<V>, sizeof...(I)> alt_decoders(std::index_sequence<I...>) {
  return {&decode_alternative<V, I>...};
}

template <class V, std::size_t I>
[[nodiscard]] bool try_untagged(const Value& v, V& out, Ctx& ctx) {
  using A = std::variant_alternative_t<I, V>;
  if constexpr (std::is_same_v<A, std::monostate>) {
    if (!v.is_null()) return false;
    out.template emplace<I>();
    return true;
  } else {
    Ctx trial;
    trial.depth = ctx.depth;
    trial.dedupe = ctx.dedupe;
    A alt{};
    if (!decode_into(v, alt, trial)) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }
}

template <class V>
[[nodiscard]] bool decode_union(const Value& v, V& out, Ctx& ctx) {
  using Info = UnionInfo<V>;
  constexpr const auto& decl = Info::kDecl;
  const DepthGuard guard(ctx);
  if (guard.exceeded()) return fail_recursion(ctx);

  if constexpr (Info::kUntagged) {
    const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (try_untagged<V, I>(v, out, ctx) || ...);
    }(std::make_index_sequence<Info::kAlts>{});
    return matched || fail_untagged(ctx, decl.name);
  } else {
    static constexpr std::array<AltDecoder<V>, Info::kAlts> kDecoders =
        alt_decoders<V>(std::make_index_sequence<Info::kAlts>{});
    const auto* object = v.get_ptr<const Value::object_t*>();

    if constexpr (decl.tagging == Tagging::external) {
      if (const auto* name = v.get_ptr<const std::string*>()) {
        const int i = Info::kTable.find(*name);
        if (i < 0) return fail_unknown_variant(ctx, *name, Info::kTable.listed);
        const auto index = static_cast<std::size_t>(i);
        if (!Info::kUnits[index]) {
          return fail_message(ctx, Info::kRecords[index] ? "invalid type: unit variant, expected struct variant"
                                                         : "invalid type: unit variant, expected newtype variant");
        }
        return kDecoders[index](nullptr, out, ctx, nullptr);
      }
      if (object == nullptr) return fail_invalid_type(ctx, v, "enum ", decl.name);
      if (object->size() != 1) return fail_message(ctx, "invalid value: map, expected map with a single key");
      const auto& [key, content] = object->front();
      const int i = Info::kTable.find(key);
      if (i < 0) return fail_unknown_variant(ctx, key, Info::kTable.listed);
      const auto index = static_cast<std::size_t>(i);
      if (Info::kUnits[index] && !content.is_null()) return fail_invalid_type(ctx, content, "unit");
      if (!kDecoders[index](&content, out, ctx, nullptr)) {
        note_key(ctx, key);
        return false;
      }
      return true;
    } else if constexpr (decl.tagging == Tagging::internal) {
      if (object == nullptr) return fail_invalid_type(ctx, v, "internally tagged enum ", decl.name);
      static constexpr std::string_view kTagKey = decl.tag;
      int found = -1;
      for (const auto& [key, value] : *object) {
        if (key != kTagKey) continue;
        if (found >= 0) return fail_duplicate_field(ctx, kTagKey);
        const auto* name = value.template get_ptr<const std::string*>();
        if (name == nullptr) return fail_invalid_type(ctx, value, "variant identifier");
        found = Info::kTable.find(*name);
        if (found < 0) return fail_unknown_variant(ctx, *name, Info::kTable.listed);
      }
      if (found < 0) return fail_missing_field(ctx, kTagKey);
      return kDecoders[static_cast<std::size_t>(found)](&v, out, ctx, &kTagKey);
    } else {
      if (object == nullptr) return fail_invalid_type(ctx, v, "adjacently tagged enum ", decl.name);
      int found = -1;
      const Value* content = nullptr;
      for (const auto& [key, value] : *object) {
        if (key == decl.tag) {
          if (found >= 0) return fail_duplicate_field(ctx, decl.tag);
          const auto* name = value.template get_ptr<const std::string*>();
          if (name == nullptr) return fail_invalid_type(ctx, value, "variant identifier");
          found = Info::kTable.find(*name);
          if (found < 0) return fail_unknown_variant(ctx, *name, Info::kTable.listed);
        } else if (key == decl.content) {
          if (content != nullptr) return fail_duplicate_field(ctx, decl.content);
          content = &value;
        }
      }
      if (found < 0) return fail_missing_field(ctx, decl.tag);
      const auto index = static_cast<std::size_t>(found);
      if (Info::kUnits[index]) {
        if (content != nullptr && !content->is_null()) return fail_invalid_type(ctx, *content, "unit");
        return kDecoders[index](nullptr, out, ctx, nullptr);
      }
      if (content == nullptr) return fail_missing_field(ctx, decl.content);
      if (!kDecoders[index](content, out, ctx, nullptr)) {
        note_key(ctx, decl.content);
        return false;
      }
      return true;
    }
  }
}

template <class V, std::size_t I>
void encode_alternative(const V& in, Value& out) {
  using Info = UnionInfo<V>;
  constexpr const auto& decl = Info::kDecl;
  const auto& alt = std::get<I>(in);
  if constexpr (Info::kUntagged) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
      out = nullptr;
    } else {
      encode_into(alt, out);
    }
  } else {
    constexpr std::string_view kName = decl.alternatives[I].names.name;
    constexpr bool kUnit = Info::template kUnit<I>;
    if constexpr (decl.tagging == Tagging::external) {
      if constexpr (kUnit) {
        out = std::string(kName);
      } else {
        out = Value::object();
        Members& members = members_of(out);
        members.emplace_back(std::string(kName), Value());
        encode_into(alt, members.back().second);
      }
    } else if constexpr (decl.tagging == Tagging::internal) {
      if constexpr (kUnit) {
        out = Value::object();
        members_of(out).emplace_back(std::string(decl.tag), Value(std::string(kName)));
      } else {
        encode_record(alt, out, decl.tag, kName);
      }
    } else {
      out = Value::object();
      Members& members = members_of(out);
      members.reserve(2);
      members.emplace_back(std::string(decl.tag), Value(std::string(kName)));
      if constexpr (!kUnit) {
        members.emplace_back(std::string(decl.content), Value());
        encode_into(alt, members.back().second);
      }
    }
  }
}

template <class V>
void encode_union(const V& in, Value& out) {
  using Encoder = void (*)(const V&, Value&);
  static constexpr auto kEncoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Encoder, sizeof...(I)>{&encode_alternative<V, I>...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  if (in.valueless_by_exception()) base::panic("json encode: valueless variant");
  kEncoders[in.index()](in, out);
}

// ---- scalars --------------------------------------------------------------------

template <FixedInteger I>
[[nodiscard]] bool decode_integer(const Value& v, I& out, Ctx& ctx) {
  constexpr std::string_view kName = integer_name<I>();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  std::uint64_t magnitude = 0;
  switch (v.type()) {
    case Value::value_t::number_unsigned:
      magnitude = *v.get_ptr<const Value::number_unsigned_t*>();
      break;
    case Value::value_t::number_integer: {
      const std::int64_t s = *v.get_ptr<const Value::number_integer_t*>();
      if (s < 0) {
        if constexpr (std::is_unsigned_v<I>) {
          return fail_invalid_signed(ctx, s, kName);
        } else {
          if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            return fail_invalid_signed(ctx, s, kName);
          }
          out = static_cast<I>(s);
          return true;
        }
      }
      magnitude = static_cast<std::uint64_t>(s);
      break;
    }
    default:
      return fail_invalid_type(ctx, v, kName);
  }
  if (magnitude > kMax) return fail_invalid_unsigned(ctx, magnitude, kName);
  out = static_cast<I>(magnitude);
  return true;
}

template <std::floating_point F>
[[nodiscard]] bool decode_float(const Value& v, F& out, Ctx& ctx) {
  switch (v.type()) {
    case Value::value_t::number_float:
      out = static_cast<F>(*v.get_ptr<const Value::number_float_t*>());
      return true;
    case Value::value_t::number_unsigned:
      out = static_cast<F>(*v.get_ptr<const Value::number_unsigned_t*>());
      return true;
    case Value::value_t::number_integer:
      out = static_cast<F>(*v.get_ptr<const Value::number_integer_t*>());
      return true;
    default:
      return fail_invalid_type(ctx, v, sizeof(F) == 4 ? "f32" : "f64");
  }
}

// ---- the walks ------------------------------------------------------------------

template <class T>
bool decode_into(const Value& v, T& out, Ctx& ctx) {
  if constexpr (HasCustom<T>) {
    Result<T> decoded = json_decode(Tag<T>{}, v);
    if (!decoded) return fail_message(ctx, decoded.error());
    out = std::move(*decoded);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    if (ctx.owned) {
      out = std::move(const_cast<Value&>(v));  // the tree is this decode's own
    } else {
      out = v;
    }
    if (ctx.dedupe) normalize(out);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = v.get_ptr<const bool*>()) {
      out = *b;
      return true;
    }
    return fail_invalid_type(ctx, v, "a boolean");
  } else if constexpr (FixedInteger<T>) {
    return decode_integer(v, out, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "f32 or f64 only");
    return decode_float(v, out, ctx);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = v.get_ptr<const std::string*>()) {
      if (ctx.owned) {
        out = std::move(const_cast<std::string&>(*s));
      } else {
        out = *s;
      }
      return true;
    }
    return fail_invalid_type(ctx, v, "a string");
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(HasEnum<T>, "declare json_enum(base::json::Tag<E>) next to the enum");
    return decode_enum(v, out, ctx);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return decode_into(v, out.emplace(), ctx);
  } else if constexpr (IsVector<T>::value) {
    const auto* array = v.get_ptr<const Value::array_t*>();
    if (array == nullptr) return fail_invalid_type(ctx, v, "a sequence");
    const DepthGuard guard(ctx);
    if (guard.exceeded()) return fail_recursion(ctx);
    out.clear();
    out.resize(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      bool ok = false;
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool element = false;
        ok = decode_into((*array)[i], element, ctx);
        out[i] = element;
      } else {
        ok = decode_into((*array)[i], out[i], ctx);
      }
      if (!ok) {
        note_index(ctx, i);
        return false;
      }
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    const auto* object = v.get_ptr<const Value::object_t*>();
    if (object == nullptr) return fail_invalid_type(ctx, v, "a map");
    const DepthGuard guard(ctx);
    if (guard.exceeded()) return fail_recursion(ctx);
    out.clear();
    for (const auto& [key, value] : *object) {
      typename T::mapped_type element{};
      if (!decode_into(value, element, ctx)) {
        note_key(ctx, key);
        return false;
      }
      out.insert_or_assign(key, std::move(element));  // a repeated key: the last wins
    }
    return true;
  } else if constexpr (IsVariant<T>::value) {
    static_assert(HasUnion<T>, "declare json_union(base::json::Tag<V>) next to the variant's types");
    return decode_union(v, out, ctx);
  } else if constexpr (HasRecord<T>) {
    return decode_record(v, out, ctx);
  } else {
    static_assert(kDependentFalse<T>, "type has no JSON declaration");
    return false;
  }
}

template <class T>
void encode_into(const T& v, Value& out) {
  if constexpr (HasCustom<T>) {
    out = json_encode(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (FixedInteger<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<std::uint64_t>(v);
    } else {
      out = static_cast<std::int64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) {
      out = nullptr;  // as serde_json: NaN and infinities have no JSON form
    } else if constexpr (sizeof(T) == 4) {
      out = float_as_double(v);
    } else {
      out = static_cast<double>(v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = v;
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(HasEnum<T>, "declare json_enum(base::json::Tag<E>) next to the enum");
    out = std::string(enum_name(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      encode_into(*v, out);
    } else {
      out = nullptr;
    }
  } else if constexpr (IsVector<T>::value) {
    out = Value::array();
    auto& array = *out.get_ptr<Value::array_t*>();
    array.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        array[i] = static_cast<bool>(v[i]);
      } else {
        encode_into(v[i], array[i]);
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    out = Value::object();
    Members& members = members_of(out);
    members.reserve(v.size());
    for (const auto& [key, element] : v) {
      members.emplace_back(key, Value());
      encode_into(element, members.back().second);
    }
  } else if constexpr (IsVariant<T>::value) {
    static_assert(HasUnion<T>, "declare json_union(base::json::Tag<V>) next to the variant's types");
    encode_union(v, out);
  } else if constexpr (HasRecord<T>) {
    encode_record(v, out);
  } else {
    static_assert(kDependentFalse<T>, "type has no JSON declaration");
  }
}

template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_text(std::string_view text, bool trace) {
  Result<ParsedText> parsed = parse_text(text);
  if (!parsed) return std::unexpected(DecodeError{std::move(parsed.error()), "."});
  Ctx ctx;
  ctx.owned = true;
  ctx.dedupe = true;
  ctx.trace = trace;
  T out{};
  if (!decode_into(parsed->root, out, ctx)) {
    return std::unexpected(DecodeError{std::move(ctx.error), trace ? join_path(ctx.path) : std::string()});
  }
  if (!parsed->trailing.empty()) return std::unexpected(DecodeError{std::move(parsed->trailing), "."});
  return out;
}

}  // namespace base::json::detail

namespace base::json {

template <class T>
Result<T> decode(std::string_view text) {
  auto decoded = detail::decode_text<T>(text, false);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return std::move(*decoded);
}

template <class T>
std::expected<T, DecodeError> decode_traced(std::string_view text) {
  return detail::decode_text<T>(text, true);
}

template <class T>
Result<T> decode_value(const Value& value) {
  detail::Ctx ctx;
  T out{};
  if (!detail::decode_into(value, out, ctx)) return std::unexpected(std::move(ctx.error));
  return out;
}

template <class T>
Value encode_value(const T& value) {
  Value out;
  detail::encode_into(value, out);
  return out;
}

template <class T>
std::string encode(const T& value) {
  return write(encode_value(value));
}

template <class T>
std::string encode_pretty(const T& value) {
  return write_pretty(encode_value(value));
}

}  // namespace base::json
