// UTF-8 text helpers: Unicode White_Space trimming and splitting, scalar counting,
// character-safe truncation, validity checks, lossy conversion and ASCII case helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// All functions are pure, allocate only where they return a std::string or vector, and
// take every std::string_view as UTF-8. Bytes that are not valid UTF-8 are never treated
// as White_Space and never split by truncation in a way that breaks a valid character.
namespace base::text {

// True for the code points of the Unicode White_Space property: U+0009-000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `s` without leading and/or trailing White_Space (views into `s`).
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;
[[nodiscard]] std::string_view trim_start(std::string_view s) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view s) noexcept;

// `text` trimmed, or nullopt when it is absent or holds only White_Space.
[[nodiscard]] std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);

// True when `s` is empty or holds only White_Space.
[[nodiscard]] bool is_blank(std::string_view s) noexcept;

// The non-empty pieces of `s` between runs of White_Space, in order.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view s);

// Number of Unicode scalars in valid UTF-8; invalid input counts every byte that is not
// a continuation byte (0x80-0xBF).
[[nodiscard]] std::size_t scalar_count(std::string_view s) noexcept;

// The longest prefix of `s` holding at most `max_scalars` scalars.
[[nodiscard]] std::string_view truncate_scalars(std::string_view s, std::size_t max_scalars) noexcept;

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a
// multi-byte character (the cut never lands before a continuation byte).
[[nodiscard]] std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every maximal invalid subpart replaced by U+FFFD, as the Unicode standard's
// "substitution of maximal subparts", WHATWG's decoder and Rust's from_utf8_lossy do.
[[nodiscard]] std::string from_utf8_lossy(std::string_view s);

// ASCII-only case mapping; other bytes pass through unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
[[nodiscard]] std::string to_ascii_lower(std::string_view s);
[[nodiscard]] std::string to_ascii_upper(std::string_view s);
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept;

}  // namespace base::text
