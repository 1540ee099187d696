#include "base/hash.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include "base/check.h"

namespace base::hash {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest allocates a context internally; it fails only when out of memory.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    panic("openssl digest failed");
  }
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url_safe(Base64 v) { return v == Base64::url_safe || v == Base64::url_safe_no_pad; }
bool is_padded(Base64 v) { return v == Base64::standard || v == Base64::url_safe; }

int base64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

std::unexpected<std::string> base64_error(std::string_view reason, std::size_t offset) {
  return fail("invalid base64", std::string(reason) + " at offset " + std::to_string(offset));
}

}  // namespace

std::array<std::uint8_t, 20> sha1(ByteView data) { return digest<20>(EVP_sha1(), data); }
std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::string sha1_hex(ByteView data) { return hex_encode(sha1(data)); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex", "odd number of digits");
  const auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return fail("invalid hex", "invalid digit at offset " + std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(ByteView data, Base64 variant) {
  const char* alphabet = is_url_safe(variant) ? kUrlSafeAlphabet : kStandardAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[n >> 6 & 63]);
    if (is_padded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64 variant) {
  const bool url_safe = is_url_safe(variant);
  std::size_t symbols = text.size();
  if (is_padded(variant)) {
    if (text.size() % 4 != 0) return base64_error("length is not a multiple of 4", text.size());
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  }
  if (symbols % 4 == 1) return base64_error("truncated final group", symbols - 1);
  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int v = base64_value(text[i], url_safe);
    if (v < 0) return base64_error(text[i] == '=' ? "unexpected padding" : "invalid symbol", i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding needs no further check: with a length that is a multiple of 4 and at most
  // two '=' the symbols before them always end a group of 2 or 3.
  if (acc != 0) return base64_error("non-zero trailing bits", symbols - 1);
  return out;
}

// SipHash as Aumasson and Bernstein define it ("SipHash: a fast short-input PRF",
// 2012): c compression rounds per 8-byte word, the length byte in the last word, and
// d finalisation rounds after v2 ^= 0xff.
namespace {

constexpr void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipHasher<C, D>::write(ByteView data) noexcept {
  length_ += data.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    while (tail_len_ < 8 && i < data.size()) {
      tail_ |= std::uint64_t{data[i++]} << (8 * tail_len_);
      ++tail_len_;
    }
    if (tail_len_ < 8) return;
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    compress(m);
  }
  for (; i < data.size(); ++i) {
    tail_ |= std::uint64_t{data[i]} << (8 * tail_len_);
    ++tail_len_;
  }
}

template <int C, int D>
void SipHasher<C, D>::write_u64(std::uint64_t v) noexcept {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(ByteView(le, 8));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const std::uint64_t b = (length_ & 0xFF) << 56 | tail_;
  v3 ^= b;
  for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

}  // namespace base::hash
