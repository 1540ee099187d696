// Hashes and byte encodings: SHA-1/SHA-256 (OpenSSL), Base64 (RFC 4648), hex,
// SipHash-1-3 compatible with Rust's DefaultHasher, and FNV-1a 64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::hash {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a string, for the functions below that take ByteView.
[[nodiscard]] inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One-shot digests. They abort only if OpenSSL cannot allocate a digest context.
[[nodiscard]] std::array<std::uint8_t, 20> sha1(ByteView data);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(ByteView data);
[[nodiscard]] std::string sha1_hex(ByteView data);
[[nodiscard]] std::string sha256_hex(ByteView data);

// Lower-case hex; decoding accepts either case and fails on odd length or a non-hex
// character ("invalid hex: ...").
[[nodiscard]] std::string hex_encode(ByteView data);
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// The four Base64 variants of RFC 4648: the standard ('+', '/') and URL-safe ('-', '_')
// alphabets, each with '=' padding or without.
enum class Base64 { standard, standard_no_pad, url_safe, url_safe_no_pad };

[[nodiscard]] std::string base64_encode(ByteView data, Base64 variant = Base64::standard);

// Strict decoding: only the variant's alphabet, padding exactly as the variant says
// (required with padding, refused without), no whitespace, and unused bits of the last
// symbol must be zero so that every input has one canonical text. Error: "invalid
// base64: <reason> at offset N".
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text, Base64 variant = Base64::standard);

// SipHash-c-d (Aumasson and Bernstein) over a byte stream, 64-bit output, with a
// 128-bit key (k0, k1) read as two little-endian words. SipHasher13 gives the same
// results as Rust's SipHasher13 and thus its std DefaultHasher (keys 0, 0) for the same
// sequence of write calls. A plain value: copy it to fork a hash state. Not
// thread-safe; never allocates. Instantiated for <1, 3> and <2, 4>.
template <int CompressionRounds, int FinalRounds>
class SipHasher {
 public:
  constexpr SipHasher() noexcept : SipHasher(0, 0) {}
  constexpr SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(ByteView data) noexcept;
  void write(std::string_view bytes) noexcept { write(as_bytes(bytes)); }
  void write_u8(std::uint8_t v) noexcept { write(ByteView(&v, 1)); }
  // Integers are written as their 8 little-endian bytes (Rust's to_ne_bytes on x86-64).
  void write_u64(std::uint64_t v) noexcept;
  void write_usize(std::size_t v) noexcept { write_u64(v); }
  // A string as Rust's `Hash for str` writes it: its bytes, then one 0xFF byte.
  void write_str(std::string_view s) noexcept {
    write(s);
    write_u8(0xFF);
  }
  // The hash of everything written so far; the hasher stays usable.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t tail_len_ = 0;  // 0-7
  std::uint64_t length_ = 0;  // total bytes written
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;
extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

// FNV-1a, 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
class Fnv1a64 {
 public:
  constexpr void write(std::string_view bytes) noexcept {
    for (const char c : bytes) {
      state_ ^= static_cast<std::uint8_t>(c);
      state_ *= 0x100000001b3ULL;
    }
  }
  void write(ByteView bytes) noexcept {
    for (const std::uint8_t b : bytes) {
      state_ ^= b;
      state_ *= 0x100000001b3ULL;
    }
  }
  [[nodiscard]] constexpr std::uint64_t finish() const noexcept { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

[[nodiscard]] constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  Fnv1a64 h;
  h.write(bytes);
  return h.finish();
}

}  // namespace base::hash
