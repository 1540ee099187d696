// UUIDs: random version 4 generation, RFC 9562 text form, parsing and ordering.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A 128-bit UUID held as 16 bytes in network order. A plain value: copyable, ordered
// by its bytes (the same order as its text), hashable. Default-constructed it is nil.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // A random version 4 UUID (RFC 9562 section 5.4) from OpenSSL's CSPRNG. The program
  // aborts if the generator cannot be seeded, as no caller could recover from that.
  [[nodiscard]] static Uuid new_v4();

  // Parses the standard text forms: hyphenated "67e55044-10b1-426f-9247-bb680e5fe0c8",
  // the 32-digit simple form, the hyphenated form in braces ("{67e55044-...}") and the
  // URN "urn:uuid:67e55044-..." (prefix in either case); hex digits in either case.
  // Error: "invalid uuid: <reason>".
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);

  [[nodiscard]] static constexpr Uuid nil() noexcept { return Uuid(); }

  // Lower-case hyphenated text.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return bytes_; }
  [[nodiscard]] constexpr bool is_nil() const noexcept { return bytes_ == Bytes{}; }
  // The version field (4 for new_v4), 0 for nil.
  [[nodiscard]] constexpr int version() const noexcept { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  std::size_t operator()(const base::Uuid& id) const noexcept;
};
