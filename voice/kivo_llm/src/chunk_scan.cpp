// Field scanner for OpenAI stream chunks. A chunk of a streamed answer is a small
// JSON object of which only choices[].delta.content (or .message.content) matters
// for its text; building a tree for every chunk cost most of the stream's time.
// The scanner validates the whole payload exactly as the full parser would and
// decodes only the strings it needs; everything it cannot decide cheaply (tool
// calls, number ranges, deep nesting) goes back to the full parser.
#include "chunk_scan.h"

#include "base/text.h"

namespace kivo_llm::openai::client::detail {
namespace {

// Deeper nesting goes to the full parser, which owns the recursion limit.
constexpr int kMaxScanDepth = 64;
// Up to 19 digits an integer always fits 64 bits; longer ones the full parser reads.
constexpr int kMaxPlainDigits = 19;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(std::string_view payload) : p_(payload.data()), end_(payload.data() + payload.size()) {}

  ChunkScan run(std::string& text) {
    text.clear();
    skip_whitespace();
    bool ok = false;
    if (p_ < end_ && *p_ == '{') {
      ok = object_of(1, [&](std::string_view key, int depth) {
        if (key != "choices") return value(depth);
        text.clear();  // a repeated key: the last value counts
        return choices(depth, text);
      });
    } else {
      ok = value(0);
    }
    if (deferred_) return ChunkScan::kNeedsTree;
    if (ok) {
      skip_whitespace();
      ok = p_ == end_;
    }
    if (!ok) {
      text.clear();
      return ChunkScan::kNotJson;
    }
    return ChunkScan::kText;
  }

 private:
  bool defer() {
    deferred_ = true;
    return false;
  }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool peek(char c) {
    skip_whitespace();
    return p_ < end_ && *p_ == c;
  }

  // Members of the object at p_ ('{'); `member(key, depth)` reads each value. The
  // key may point into a scratch buffer: it is valid until the value is read.
  template <class F>
  bool object_of(int depth, F&& member) {
    if (depth > kMaxScanDepth) return defer();
    ++p_;
    skip_whitespace();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (*p_ != '"') return false;
      ++p_;
      std::string_view key;
      if (!read_key(key)) return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!member(key, depth)) return false;
      skip_whitespace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_whitespace();
      if (p_ == end_) return false;
    }
  }

  // Elements of the array at p_ ('['); `element(depth)` reads each one.
  template <class F>
  bool array_of(int depth, F&& element) {
    if (depth > kMaxScanDepth) return defer();
    ++p_;
    skip_whitespace();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element(depth)) return false;
      skip_whitespace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // Any value, checked and skipped.
  bool value(int depth) {
    skip_whitespace();
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"':
        ++p_;
        return skip_string();
      case '[':
        return array_of(depth + 1, [this](int d) { return value(d); });
      case '{':
        return object_of(depth + 1, [this](std::string_view, int d) { return value(d); });
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The grammar of a JSON number; exponents and long integers, whose range decides
  // whether the full parser accepts them, are left to it.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (is_digit(*p_)) {
      const char* start = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ - start > kMaxPlainDigits) return defer();
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return defer();
    return true;
  }

  // Moves p_ over plain string bytes; stops at a quote, a backslash or a control
  // character. Bytes from 0x80 up are plain: the payload's UTF-8 is checked whole.
  void plain_run() {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++p_;
    }
  }

  // After the opening quote, up to and including the closing one.
  bool skip_string() {
    for (;;) {
      plain_run();
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character
      ++p_;
      if (!escape(nullptr)) return false;
    }
  }

  // As skip_string, appending the decoded text to `out`.
  bool read_string(std::string& out) {
    for (;;) {
      const char* run = p_;
      plain_run();
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;
      ++p_;
      if (!escape(&out)) return false;
    }
  }

  // A key without escapes is a view of the payload; one with escapes is decoded.
  bool read_key(std::string_view& key) {
    const char* start = p_;
    plain_run();
    if (p_ < end_ && *p_ == '"') {
      key = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    key_.assign(start, p_);
    if (!read_string(key_)) return false;
    key = key_;
    return true;
  }

  // After a backslash: one escape, decoded into `out` when given.
  bool escape(std::string* out) {
    if (p_ == end_) return false;
    char decoded = 0;
    switch (*p_++) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return unicode_escape(out);
      default: return false;
    }
    if (out != nullptr) out->push_back(decoded);
    return true;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  // After \u: one code point; a leading surrogate must be followed by an escaped
  // trailing one, and a trailing surrogate alone is an error.
  bool unicode_escape(std::string* out) {
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return false;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      unsigned low = 0;
      if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out == nullptr) return true;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    return true;
  }

  // The value of "choices": when an array, the text of its object elements.
  bool choices(int depth, std::string& text) {
    if (!peek('[')) return value(depth);
    return array_of(depth + 1, [&](int d) {
      if (!peek('{')) return value(d);
      return choice(d + 1, text);
    });
  }

  // One choice: the content of its "delta", or of its "message" when it has no
  // delta. A finish reason "tool_calls" ends the response with tool calls.
  bool choice(int depth, std::string& text) {
    bool has_delta = false;
    bool has_message = false;
    delta_.clear();
    message_.clear();
    const bool ok = object_of(depth, [&](std::string_view key, int d) {
      if (key == "delta") {
        has_delta = true;
        return body(d, delta_);
      }
      if (key == "message") {
        has_message = true;
        return body(d, message_);
      }
      if (key == "finish_reason" && peek('"')) {
        ++p_;
        reason_.clear();
        if (!read_string(reason_)) return false;
        return reason_ != "tool_calls" || defer();
      }
      return value(d);
    });
    if (!ok) return false;
    if (has_delta) {
      text.append(delta_);
    } else if (has_message) {
      text.append(message_);
    }
    return true;
  }

  // A delta or message value: its "content" when that is a string. Tool-call
  // fragments are assembled by the full parser.
  bool body(int depth, std::string& content) {
    content.clear();
    if (!peek('{')) return value(depth);
    return object_of(depth + 1, [&](std::string_view key, int d) {
      if (key == "tool_calls") return defer();
      if (key != "content") return value(d);
      content.clear();
      if (!peek('"')) return value(d);
      ++p_;
      return read_string(content);
    });
  }

  const char* p_;
  const char* end_;
  bool deferred_ = false;
  std::string key_;
  std::string reason_;
  std::string delta_;
  std::string message_;
};

}  // namespace

ChunkScan scan_openai_chunk(std::string_view payload, bool utf8_checked, std::string& text) {
  // Malformed UTF-8 anywhere fails the full parser too: inside a string it is an
  // invalid code point, outside one no value starts with such a byte.
  if (!utf8_checked && !base::text::is_valid_utf8(payload)) {
    text.clear();
    return ChunkScan::kNotJson;
  }
  Scanner scanner(payload);
  return scanner.run(text);
}

}  // namespace kivo_llm::openai::client::detail
