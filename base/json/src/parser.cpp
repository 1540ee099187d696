// JSON text to a value tree, following serde_json's grammar, number rules and
// error texts. Objects keep repeated keys so that typed decoding can refuse them.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "utf8.h"

namespace base::json {
namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Parses one value and notes, without reading it, any text after it.
  [[nodiscard]] bool document(ParsedText& out) {
    if (!value(out.root, 0)) return false;
    skip_whitespace();
    if (p_ != end_) out.trailing = positioned("trailing characters", p_, false);
    return true;
  }

  std::string error;

 private:
  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // serde_json's positions: the 1-based column of the offending byte, or at the
  // end of input the number of bytes on the last line.
  [[nodiscard]] std::string positioned(std::string_view what, const char* at, bool eof) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    const auto column = static_cast<std::size_t>(at - line_start) + (eof ? 0 : 1);
    std::string message(what);
    message.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
    return message;
  }

  [[nodiscard]] bool fail_at(std::string_view what, const char* at) {
    error = positioned(what, at, false);
    return false;
  }
  [[nodiscard]] bool fail_eof(std::string_view what) {
    error = positioned(what, end_, true);
    return false;
  }

  [[nodiscard]] bool value(Value& out, int depth) {
    skip_whitespace();
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case '"': {
        ++p_;
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{':
        // serde_json counts down from 128 and fails on reaching 0: 127 levels pass.
        if (depth + 1 >= kRecursionLimit) return fail_at("recursion limit exceeded", p_);
        return *p_ == '[' ? array(out, depth + 1) : object(out, depth + 1);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return fail_at("expected value", p_);
    }
  }

  [[nodiscard]] bool literal(std::string_view word) {
    for (const char expected : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != expected) return fail_at("expected ident", p_);
      ++p_;
    }
    return true;
  }

  [[nodiscard]] bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const char c = *p_;
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail_at("invalid escape", p_);
      }
      out = out * 16 + digit;
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // After \u: one code point, joining a surrogate pair as serde_json does.
  [[nodiscard]] bool unicode_escape(std::string& out) {
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail_at("lone leading surrogate in hex escape", p_ - 1);
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      if (*p_ != '\\') return fail_at("unexpected end of hex escape", p_);
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      if (*p_ != 'u') return fail_at("unexpected end of hex escape", p_);
      ++p_;
      unsigned low = 0;
      if (!hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail_at("lone leading surrogate in hex escape", p_ - 1);
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
    return true;
  }

  // After the opening quote, up to and including the closing one.
  [[nodiscard]] bool string(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(p_, end_);
        if (length == 0) return fail_at("invalid unicode code point", p_);
        out.append(p_, length);
        p_ += length;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const char escape = *p_++;
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return fail_at("invalid escape", p_ - 1);
      }
    }
  }

  // serde_json's number rules: integers without fraction or exponent are u64 when
  // non-negative and i64 when negative; "-0", fractions, exponents and integers
  // beyond 64 bits are f64. Overflowing f64 is an error, underflow reads as 0.
  [[nodiscard]] bool number(Value& out) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    std::uint64_t significand = 0;
    bool wide = false;
    int integer_digits = 0;  // without leading zeros
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_at("invalid number", p_);
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (significand > (UINT64_MAX - digit) / 10) wide = true;
        significand = significand * 10 + digit;
        ++integer_digits;
        ++p_;
      }
    } else {
      return fail_at("invalid number", p_);
    }
    bool is_float = false;
    int leading_fraction_zeros = 0;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      bool nonzero = false;
      while (p_ < end_ && is_digit(*p_)) {
        if (*p_ != '0') nonzero = true;
        if (!nonzero) ++leading_fraction_zeros;
        ++p_;
      }
    }
    long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool negative_exponent = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (p_ == end_) return fail_eof("invalid number");  // serde_json's wording here
      if (!is_digit(*p_)) return fail_at("invalid number", p_);
      while (p_ < end_ && is_digit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative_exponent) exponent = -exponent;
    }
    if (!is_float && !wide) {
      if (!negative) {
        out = significand;
        return true;
      }
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        return true;
      }
    }
    double parsed = 0;
    const auto res = std::from_chars(start, p_, parsed);
    if (res.ec == std::errc::result_out_of_range) {
      const long magnitude = integer_digits > 0 ? integer_digits + exponent : exponent - leading_fraction_zeros;
      if (magnitude > 0) return fail_at("number out of range", p_ - 1);
      parsed = negative ? -0.0 : 0.0;
    }
    out = parsed;
    return true;
  }

  [[nodiscard]] bool array(Value& out, int depth) {
    ++p_;
    out = Value::array();
    auto& elements = *out.get_ptr<Value::array_t*>();
    skip_whitespace();
    if (p_ == end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Value element;
      if (!value(element, depth)) return false;
      elements.push_back(std::move(element));
      skip_whitespace();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail_at("expected `,` or `]`", p_);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ']') return fail_at("trailing comma", p_);
    }
  }

  // Members gather in `pending_` (movable pairs) and move into the object once,
  // so its vector of const-keyed pairs never reallocates by copying.
  [[nodiscard]] bool object(Value& out, int depth) {
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      out = Value::object();
      return true;
    }
    const std::size_t first = pending_.size();
    for (;;) {
      if (*p_ != '"') return fail_at(*p_ == '}' ? "trailing comma" : "key must be a string", p_);
      ++p_;
      std::string key;
      if (!string(key)) return false;
      skip_whitespace();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ != ':') return fail_at("expected `:`", p_);
      ++p_;
      Value element;
      if (!value(element, depth)) return false;
      pending_.emplace_back(std::move(key), std::move(element));
      skip_whitespace();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_ != ',') return fail_at("expected `,` or `}`", p_);
      ++p_;
      skip_whitespace();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
    }
    out = Value::object();
    Members& members = members_of(out);
    members.reserve(pending_.size() - first);
    for (std::size_t i = first; i < pending_.size(); ++i) {
      members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
    }
    pending_.resize(first);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<std::pair<std::string, Value>> pending_;
};

}  // namespace

Result<ParsedText> parse_text(std::string_view text) {
  Parser parser(text);
  ParsedText parsed;
  if (!parser.document(parsed)) return std::unexpected(std::move(parser.error));
  return parsed;
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Result<detail::ParsedText> parsed = detail::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->trailing.empty()) return std::unexpected(std::move(parsed->trailing));
  detail::normalize(parsed->root);
  return std::move(parsed->root);
}

}  // namespace base::json
