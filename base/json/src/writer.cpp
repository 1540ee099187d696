// Value to text as serde_json writes it: compact or two-space pretty, floats in
// ryu's shortest layout, strings escaped as serde_json escapes them.
#include <charconv>
#include <cmath>
#include <string>

#include "base/json/codec.h"
#include "base/json/secret.h"
#include "number_format.h"
#include "utf8.h"

namespace base::json {
namespace {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t length = detail::utf8_sequence_length(p, end);
      if (length == 0) {
        out += "\xef\xbf\xbd";  // U+FFFD: JSON text is UTF-8, a stray byte is not
        ++p;
      } else {
        out.append(p, length);
        p += length;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out += '"';
}

void write_indent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void write_value(std::string& out, const Value& v, int indent, int level) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += *v.get_ptr<const bool*>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      char buf[24];
      const auto res = v.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const Value::number_unsigned_t*>())
                           : std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const Value::number_integer_t*>());
      out.append(buf, res.ptr);
      return;
    }
    case Value::value_t::number_float: {
      const double d = *v.get_ptr<const Value::number_float_t*>();
      if (std::isfinite(d)) {
        detail::append_double(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case Value::value_t::string:
      write_string(out, *v.get_ptr<const std::string*>());
      return;
    case Value::value_t::binary: {
      out += '[';
      bool first = true;
      for (const std::uint8_t byte : *v.get_ptr<const Value::binary_t*>()) {
        if (!first) out += ',';
        first = false;
        char buf[4];
        const auto res = std::to_chars(buf, buf + sizeof buf, byte);
        out.append(buf, res.ptr);
      }
      out += ']';
      return;
    }
    case Value::value_t::array: {
      const auto& array = *v.get_ptr<const Value::array_t*>();
      out += '[';
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) write_indent(out, indent, level + 1);
        write_value(out, array[i], indent, level + 1);
      }
      if (indent > 0 && !array.empty()) write_indent(out, indent, level);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      const auto& object = *v.get_ptr<const Value::object_t*>();
      out += '{';
      bool first = true;
      for (const auto& [key, element] : object) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) write_indent(out, indent, level + 1);
        write_string(out, key);
        out += indent > 0 ? ": " : ":";
        write_value(out, element, indent, level + 1);
      }
      if (indent > 0 && !object.empty()) write_indent(out, indent, level);
      out += '}';
      return;
    }
  }
}

// The most bytes write_value can give for `v` (compact): each string byte escaped to at
// most six, each number at most 32.
std::size_t written_bound(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return 2 + 6 * v.get_ptr<const std::string*>()->size();
    case Value::value_t::binary:
      return 2 + 4 * v.get_ptr<const Value::binary_t*>()->size();
    case Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& element : *v.get_ptr<const Value::array_t*>()) n += 1 + written_bound(element);
      return n;
    }
    case Value::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, element] : *v.get_ptr<const Value::object_t*>()) {
        n += 4 + 6 * key.size() + written_bound(element);
      }
      return n;
    }
    default:
      return 32;
  }
}

void wipe_text(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

void wipe_strings(Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      wipe_text(*v.get_ptr<std::string*>());
      return;
    case Value::value_t::array:
      for (auto& element : *v.get_ptr<Value::array_t*>()) wipe_strings(element);
      return;
    case Value::value_t::object:
      for (auto& [key, element] : *v.get_ptr<Value::object_t*>()) {
        // The key's bytes are overwritten in place; its length stays, so the map's
        // order and lookups are not disturbed while it is released.
        volatile char* bytes = const_cast<char*>(key.data());
        for (std::size_t i = 0; i < key.size(); ++i) bytes[i] = 0;
        wipe_strings(element);
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::string write_and_wipe(Value& value) {
  std::string out;
  out.reserve(written_bound(value));
  write_value(out, value, 0, 0);
  wipe_strings(value);
  return out;
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace base::json
