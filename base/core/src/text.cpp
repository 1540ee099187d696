// UTF-8 helpers. Most text the product handles is ASCII, so each scan first skips
// ASCII eight bytes at a time and decodes only where a byte has its high bit set.
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace base::text {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the ASCII prefix of s[from..], read in 8-byte words.
std::size_t ascii_run(std::string_view s, std::size_t from) noexcept {
  std::size_t i = from;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - from;
}

// Length of the well-formed sequence starting at s[i] (1-4), or the length of its
// maximal invalid subpart negated (-1..-3). Follows table 3-7 of the Unicode standard.
int sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= s.size()) return -k;
    const unsigned char b = byte(at);
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

// Decodes the well-formed sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, int len) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return byte(i);
    case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default:
      return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
             (byte(i + 3) & 0x3F);
  }
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_ascii_white_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the White_Space character at s[i], or 0 when s[i] starts something else.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
  const int len = sequence_length(s, i);
  if (len < 0) return 0;
  return is_white_space(decode(s, i, len)) ? static_cast<std::size_t>(len) : 0;
}

// Start of the character that ends at s[end - 1] (end > 0), for scanning backwards.
std::size_t char_start_before(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end - 1;
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  while (start > floor && is_continuation(s[start])) --start;
  const int len = sequence_length(s, start);
  // A broken tail is a single invalid byte when read backwards.
  if (len < 0 || start + static_cast<std::size_t>(len) != end) return end - 1;
  return start;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = white_space_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    const std::size_t start = char_start_before(s, end);
    if (white_space_at(s, start) != end - start) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t ws = white_space_at(s, i);
    if (ws > 0) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(s.substr(piece_start, i - piece_start));
        piece_start = std::string_view::npos;
      }
      i += ws;
    } else {
      if (piece_start == std::string_view::npos) piece_start = i;
      ++i;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = ascii_run(s, i);
    count += run;
    i += run;
    for (; i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80; ++i) {
      if (!is_continuation(s[i])) ++count;
    }
  }
  return count;
}

std::string_view truncate_scalars(std::string_view s, std::size_t max_scalars) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    if (count == max_scalars) return s.substr(0, i);
    ++count;
  }
  return s;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(s[cut])) --cut;
  return s.substr(0, cut);
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    i += ascii_run(s, i);
    if (i == s.size()) break;
    const int len = sequence_length(s, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = ascii_run(s, i);
    out.append(s.substr(i, run));
    i += run;
    if (i == s.size()) break;
    const int len = sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace base::text
