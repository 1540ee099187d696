#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/check.h"

namespace base {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The kernel's generator: no library to load, which keeps the hook bridge's start short.
Uuid Uuid::new_v4() {
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) panic("uuid v4: the random generator failed");
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  return Uuid(bytes);
}

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The hyphenated or (when `simple_allowed`) the 32-digit form.
Result<Uuid::Bytes> parse_digits(std::string_view text, bool simple_allowed) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && !simple_allowed) return fail("invalid uuid", "expected groups of 8-4-4-4-12 hex digits");
  if (!hyphenated && text.size() != 32) return fail("invalid uuid", "expected 32 hex digits");
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return fail("invalid uuid", "expected groups of 8-4-4-4-12 hex digits");
      continue;
    }
    if (hyphenated && text[i] == '-') return fail("invalid uuid", "expected groups of 8-4-4-4-12 hex digits");
    const int v = hex_value(text[i]);
    if (v < 0) return fail("invalid uuid", "invalid hex digit");
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return bytes;
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  Result<Bytes> bytes = std::unexpected(std::string());
  if (starts_with_ascii_nocase(text, kUrnPrefix)) {
    bytes = parse_digits(text.substr(kUrnPrefix.size()), false);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    bytes = parse_digits(text.substr(1, 36), false);
  } else {
    bytes = parse_digits(text, true);
  }
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Uuid(*bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace base

std::size_t std::hash<base::Uuid>::operator()(const base::Uuid& id) const noexcept {
  // The bytes are uniformly random for v4, so folding the halves is a good hash.
  std::uint64_t hi, lo;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(hi ^ (lo * 0x9E3779B97F4A7C15ULL));
}
