// The non-template half of the codec: serde's error wording, duplicate-key
// normalisation of pass-through values and the f32 digit rule.
#include <charconv>
#include <string>
#include <unordered_map>

#include "base/debug_quoted.h"
#include "base/json/codec.h"
#include "number_format.h"

namespace base::json {
namespace detail {
namespace {

void append_integer(std::string& out, auto value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// What serde_json calls the value it did not expect.
void append_unexpected(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += *v.get_ptr<const bool*>() ? "boolean `true`" : "boolean `false`";
      break;
    case Value::value_t::number_integer:
      out += "integer `";
      append_integer(out, *v.get_ptr<const Value::number_integer_t*>());
      out += '`';
      break;
    case Value::value_t::number_unsigned:
      out += "integer `";
      append_integer(out, *v.get_ptr<const Value::number_unsigned_t*>());
      out += '`';
      break;
    case Value::value_t::number_float:
      out += "floating point `";
      append_double(out, *v.get_ptr<const Value::number_float_t*>());
      out += '`';
      break;
    case Value::value_t::string:
      out += "string ";
      base::text::append_debug_quoted(out, *v.get_ptr<const std::string*>());
      break;
    case Value::value_t::array:
      out += "sequence";
      break;
    case Value::value_t::object:
      out += "map";
      break;
    case Value::value_t::binary:
      out += "byte array";
      break;
  }
}

// serde's OneOf: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
void append_one_of(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    return;
  }
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(names[i]).append("`");
  }
}

std::string unknown_name(std::string_view what, std::string_view plural, std::string_view got,
                         std::span<const std::string_view> expected) {
  std::string message;
  message.append("unknown ").append(what).append(" `").append(got).append("`, ");
  if (expected.empty()) {
    message.append("there are no ").append(plural);
  } else {
    message += "expected ";
    append_one_of(message, expected);
  }
  return message;
}

bool has_repeated_keys(const Members& members) {
  if (members.size() < 2) return false;
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) return true;
      }
    }
    return false;
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(members.size());
  for (const auto& member : members) {
    if (!seen.emplace(member.first, 0).second) return true;
  }
  return false;
}

}  // namespace

bool fail_invalid_type(Ctx& ctx, const Value& got, std::string_view expected, std::string_view expected_name) {
  ctx.error = "invalid type: ";
  append_unexpected(ctx.error, got);
  ctx.error.append(", expected ").append(expected).append(expected_name);
  return false;
}

bool fail_invalid_unsigned(Ctx& ctx, std::uint64_t got, std::string_view expected) {
  ctx.error = "invalid value: integer `";
  append_integer(ctx.error, got);
  ctx.error.append("`, expected ").append(expected);
  return false;
}

bool fail_invalid_signed(Ctx& ctx, std::int64_t got, std::string_view expected) {
  ctx.error = "invalid value: integer `";
  append_integer(ctx.error, got);
  ctx.error.append("`, expected ").append(expected);
  return false;
}

bool fail_invalid_length(Ctx& ctx, std::size_t length, std::string_view expected) {
  ctx.error = "invalid length ";
  append_integer(ctx.error, length);
  ctx.error.append(", expected ").append(expected);
  return false;
}

bool fail_short_record(Ctx& ctx, std::size_t length, std::string_view name, std::size_t fields) {
  std::string expected = "struct ";
  expected.append(name).append(" with ");
  append_integer(expected, fields);
  expected += fields == 1 ? " element" : " elements";
  return fail_invalid_length(ctx, length, expected);
}

bool fail_missing_field(Ctx& ctx, std::string_view name) {
  ctx.error.assign("missing field `").append(name).append("`");
  return false;
}

bool fail_duplicate_field(Ctx& ctx, std::string_view name) {
  ctx.error.assign("duplicate field `").append(name).append("`");
  return false;
}

bool fail_unknown_field(Ctx& ctx, std::string_view key, std::span<const std::string_view> expected) {
  ctx.error = unknown_name("field", "fields", key, expected);
  return false;
}

bool fail_unknown_variant(Ctx& ctx, std::string_view key, std::span<const std::string_view> expected) {
  ctx.error = unknown_name("variant", "variants", key, expected);
  return false;
}

bool fail_message(Ctx& ctx, std::string_view message) {
  ctx.error.assign(message);
  return false;
}

bool fail_untagged(Ctx& ctx, std::string_view name) {
  ctx.error.assign("data did not match any variant of untagged enum ").append(name);
  return false;
}

bool fail_recursion(Ctx& ctx) {
  ctx.error.assign("recursion limit exceeded");
  return false;
}

void note_key(Ctx& ctx, std::string_view key) {
  if (!ctx.trace) return;
  std::string segment = ".";
  segment.append(key);
  ctx.path.push_back(std::move(segment));
}

void note_index(Ctx& ctx, std::size_t index) {
  if (!ctx.trace) return;
  std::string segment = "[";
  append_integer(segment, index);
  segment += ']';
  ctx.path.push_back(std::move(segment));
}

std::string join_path(const std::vector<std::string>& innermost_first) {
  if (innermost_first.empty()) return ".";
  std::string path;
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) path += *it;
  return path;
}

void normalize(Value& value) {
  if (auto* array = value.get_ptr<Value::array_t*>()) {
    for (Value& element : *array) normalize(element);
    return;
  }
  auto* object = value.get_ptr<Value::object_t*>();
  if (object == nullptr) return;
  Members& members = *object;
  if (has_repeated_keys(members)) {
    Members kept;
    kept.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(members.size());
    for (auto& member : members) {
      const auto [at, fresh] = index.emplace(member.first, kept.size());
      if (fresh) {
        kept.emplace_back(member.first, std::move(member.second));
      } else {
        kept[at->second].second = std::move(member.second);
      }
    }
    members.swap(kept);
  }
  for (auto& member : members) normalize(member.second);
}

double float_as_double(float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double widened = 0;
  std::from_chars(buf, res.ptr, widened);
  return widened;
}

}  // namespace detail

std::string invalid_type(const Value& got, std::string_view expected) {
  detail::Ctx ctx;
  (void)detail::fail_invalid_type(ctx, got, expected);
  return std::move(ctx.error);
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  return detail::unknown_name("variant", "variants", got, expected);
}

}  // namespace base::json
