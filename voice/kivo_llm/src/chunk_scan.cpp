// Field scanner for OpenAI stream chunks. A chunk of a streamed answer is a small
// JSON object of which only choices[].delta.content (or .message.content) matters
// for its text; building a tree for every chunk cost most of the stream's time.
// The scanner validates the whole payload exactly as the full parser would and
// decodes only the strings it needs; everything it cannot decide cheaply (tool
// calls, number ranges, deep nesting) goes back to the full parser.
#include "chunk_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <charconv>

#include "base/text.h"

namespace kivo_llm::openai::client::detail {
namespace {

// Deeper nesting goes to the full parser, which owns the recursion limit.
constexpr int kMaxScanDepth = 64;
// Up to 19 digits an integer always fits 64 bits; longer ones the full parser reads.
constexpr int kMaxPlainDigits = 19;

// The scanner's small steps are forced in line: its cursor then lives in a register
// instead of going through memory at every token (measured: a third of the time).
#define KIVO_SCAN_INLINE [[gnu::always_inline]] inline

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view payload, bool check_utf8)
      : p_(payload.data()), end_(payload.data() + payload.size()), check_utf8_(check_utf8) {}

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
    if (bad_utf8_) {
      text.clear();
      return ChunkScan::kBadUtf8;
    }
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

  // Compact JSON has no white space between tokens: one comparison says so.
  KIVO_SCAN_INLINE void skip_whitespace() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) {
      ++p_;
    }
  }

  KIVO_SCAN_INLINE bool peek(char c) {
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

  // Any value, checked and skipped. Scalars are read in line, so that the cursor stays
  // in a register; only containers call out (they recurse).
  KIVO_SCAN_INLINE bool value(int depth) {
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
      case '{':
        return container(depth);
      default:
        return number();
    }
  }

  [[gnu::noinline]] bool container(int depth) {
    if (*p_ == '[') return array_of(depth + 1, [this](int d) { return value(d); });
    return object_of(depth + 1, [this](std::string_view, int d) { return value(d); });
  }

  KIVO_SCAN_INLINE bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The grammar of a JSON number; exponents and long integers, whose range decides
  // whether the full parser accepts them, are left to it.
  KIVO_SCAN_INLINE bool number() {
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

  // Moves p_ over plain string bytes; stops at a quote, a backslash, a control
  // character and, when the scanner checks UTF-8, a byte from 0x80 up (else those are
  // plain: the caller checked the payload). Sixteen bytes at a time while they last
  // (SSE2, the x86-64 baseline; NEON on 64-bit Arm, where a block that holds a stop is
  // left to the byte loop, which finds it), then byte by byte.
  KIVO_SCAN_INLINE void plain_run() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1f);
    const int high_stops = check_utf8_ ? 0xffff : 0;
    while (end_ - p_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
      const int mask = _mm_movemask_epi8(stop) | (_mm_movemask_epi8(bytes) & high_stops);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#elif defined(__aarch64__)
    const uint8x16_t quote = vdupq_n_u8('"');
    const uint8x16_t backslash = vdupq_n_u8('\\');
    const uint8x16_t space = vdupq_n_u8(0x20);
    const uint8x16_t high = vdupq_n_u8(check_utf8_ ? 0x80 : 0xff);
    const uint8x16_t high_stops = vdupq_n_u8(check_utf8_ ? 0xff : 0);
    while (end_ - p_ >= 16) {
      const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p_));
      const uint8x16_t stop =
          vorrq_u8(vorrq_u8(vceqq_u8(bytes, quote), vceqq_u8(bytes, backslash)),
                   vorrq_u8(vcltq_u8(bytes, space), vandq_u8(vcgeq_u8(bytes, high), high_stops)));
      if (vmaxvq_u8(stop) != 0) break;
      p_ += 16;
    }
#endif
    const unsigned first_high = check_utf8_ ? 0x80 : 0x100;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= first_high) return;
      ++p_;
    }
  }

  // At a byte from 0x80 up inside a string: moves over the run of such bytes, which
  // must be well-formed UTF-8 (a sequence never holds an ASCII byte), appending it to
  // `out` when given.
  [[gnu::noinline]] bool non_ascii_run(std::string* out) {
    const char* start = p_;
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) ++p_;
    const std::string_view run(start, static_cast<std::size_t>(p_ - start));
    if (!base::text::is_valid_utf8(run)) {
      bad_utf8_ = true;
      return false;
    }
    if (out != nullptr) out->append(run);
    return true;
  }

  // After the opening quote, up to and including the closing one; decoded into `out`
  // when given.
  KIVO_SCAN_INLINE bool string_body(std::string* out) {
    for (;;) {
      const char* run = p_;
      plain_run();
      if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!non_ascii_run(out)) return false;
        continue;
      }
      if (c != '\\') return false;  // a control character
      ++p_;
      if (!escape(out)) return false;
    }
  }

  KIVO_SCAN_INLINE bool skip_string() { return string_body(nullptr); }
  KIVO_SCAN_INLINE bool read_string(std::string& out) { return string_body(&out); }

  // A key without escapes is a view of the payload; one with escapes is decoded.
  KIVO_SCAN_INLINE bool read_key(std::string_view& key) {
    const char* start = p_;
    plain_run();
    if (p_ < end_ && *p_ == '"') {
      key = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    key_.assign(start, static_cast<std::size_t>(p_ - start));
    if (!read_string(key_)) return false;
    key = key_;
    return true;
  }

  // After a backslash: one escape, decoded into `out` when given.
  [[gnu::noinline]] bool escape(std::string* out) {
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

  // Exactly four hexadecimal digits, either case.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    const auto [stop, error] = std::from_chars(p_, p_ + 4, out, 16);
    if (error != std::errc() || stop != p_ + 4) return false;
    p_ += 4;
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
  // delta, decoded straight onto the end of `text`. A finish reason "tool_calls" ends
  // the response with tool calls.
  bool choice(int depth, std::string& text) {
    const std::size_t mark = text.size();
    bool has_delta = false;
    return object_of(depth, [&](std::string_view key, int d) {
      if (key == "delta") {
        has_delta = true;  // a repeated delta replaces the text of the earlier one
        return body(d, text, mark);
      }
      if (key == "message") {
        if (has_delta) return body(d, ignored_, 0);  // checked, but the delta's text counts
        return body(d, text, mark);
      }
      if (key == "finish_reason" && peek('"')) {
        ++p_;
        reason_.clear();
        if (!read_string(reason_)) return false;
        return reason_ != "tool_calls" || defer();
      }
      return value(d);
    });
  }

  // A delta or message value: its "content" when that is a string, in place of
  // whatever `text` held after `mark`. Tool-call fragments are assembled by the full
  // parser.
  bool body(int depth, std::string& text, std::size_t mark) {
    text.resize(mark);
    if (!peek('{')) return value(depth);
    return object_of(depth + 1, [&](std::string_view key, int d) {
      if (key == "tool_calls") return defer();
      if (key != "content") return value(d);
      text.resize(mark);
      if (!peek('"')) return value(d);
      ++p_;
      return read_string(text);
    });
  }

  const char* p_;
  const char* end_;
  bool check_utf8_;
  bool deferred_ = false;
  bool bad_utf8_ = false;
  std::string key_;
  std::string reason_;
  std::string ignored_;
};

#undef KIVO_SCAN_INLINE

}  // namespace

ChunkScan scan_openai_chunk(std::string_view payload, bool utf8_checked, std::string& text) {
  // Unchecked, the scanner checks the strings it reads; a byte from 0x80 up outside a
  // string is a syntax error anyway, as it is for the full parser.
  Scanner scanner(payload, !utf8_checked);
  return scanner.run(text);
}

}  // namespace kivo_llm::openai::client::detail
