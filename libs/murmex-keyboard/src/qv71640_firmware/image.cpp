// The MCUboot image checks: header, TLV boundary, TLV walk, the internal SHA-256, the
// signing-key hash and the signature entry, in that order.
#include "murmex_keyboard/qv71640_firmware/image.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace murmex_keyboard::qv71640_firmware {
namespace {

constexpr std::uint32_t kImageMagic = 0x96F3B83D;
constexpr std::uint32_t kLoadAddress = 0x30000;
constexpr std::uint16_t kHeaderSize = 512;
constexpr std::uint16_t kTlvInfoMagic = 0x6907;
constexpr std::uint64_t kMinimumHeader = 32;
constexpr std::uint8_t kTlvKeyHash = 0x01;
constexpr std::uint8_t kTlvSha256 = 0x10;
constexpr std::uint8_t kTlvRsa2048Pss = 0x20;
constexpr std::uint16_t kDigestLength = 32;
constexpr std::uint16_t kSignatureLength = 256;

using Digest = std::array<std::uint8_t, 32>;

Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only on allocation failure or an unusable digest, neither of
  // which can be answered here: the digest then stays zero and matches no entry.
  (void)EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(::crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Result<std::uint16_t> u16_le(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) {
    return base::fail(fmt::format("firmware field at {} is truncated", offset));
  }
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

base::Result<std::uint32_t> u32_le(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return base::fail(fmt::format("firmware field at {} is truncated", offset));
  }
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string normalized_vendor_key_sha256(std::string_view text) {
  if (text.size() != 64) return {};
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (!is_hex_digit(c)) return {};
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string Qv71640FirmwareImage::version_text() const {
  return fmt::format("{}.{}.{}+{}", major, minor, revision, build);
}

base::Result<Qv71640FirmwareImage> Qv71640FirmwareImage::parse(std::vector<std::uint8_t> bytes,
                                                                std::string_view vendor_key_sha256) {
  const std::span<const std::uint8_t> file(bytes);
  const std::uint64_t length = file.size();
  if (length < kMinimumHeader) return base::fail("firmware file is shorter than the MCUboot header");
  // The 32 header bytes are present, so the fixed header reads below cannot fail.
  if (*u32_le(file, 0) != kImageMagic) return base::fail("MCUboot magic does not match");
  const std::uint32_t load_address = *u32_le(file, 4);
  const std::uint16_t header_size = *u16_le(file, 8);
  if (load_address != kLoadAddress || header_size != kHeaderSize) {
    return base::fail("firmware layout is not compatible with QV71640");
  }
  const std::uint16_t protected_size = *u16_le(file, 10);
  const std::uint32_t image_size = *u32_le(file, 12);
  if (image_size == 0) return base::fail("MCUboot image size is zero");

  // Every offset below is 64-bit: 512 + S + P + L stays far from overflow.
  const std::uint64_t protected_end = std::uint64_t{kHeaderSize} + image_size + protected_size;
  if (length < protected_end + 4) return base::fail("MCUboot image length exceeds the firmware file");
  if (*u16_le(file, protected_end) != kTlvInfoMagic) return base::fail("MCUboot TLV magic does not match");
  const std::uint16_t tlv_length = *u16_le(file, protected_end + 2);
  if (tlv_length < 4 || protected_end + tlv_length != length) {
    return base::fail("MCUboot TLV boundary does not match the file length; wrapper bytes are not allowed");
  }

  std::optional<std::span<const std::uint8_t>> key_hash;
  std::optional<std::span<const std::uint8_t>> digest_entry;
  bool has_signature = false;
  std::uint64_t position = protected_end + 4;
  while (position < length) {
    if (length - position < 4) return base::fail("MCUboot TLV entry header is truncated");
    const std::uint8_t type = file[position];
    const std::uint16_t value_length = *u16_le(file, position + 2);
    const std::uint64_t end = position + 4 + value_length;
    if (end > length) return base::fail("MCUboot TLV entry exceeds its declared boundary");
    const auto value = file.subspan(position + 4, value_length);
    // The last entry of an accepted length counts.
    if (type == kTlvKeyHash && value_length == kDigestLength) key_hash = value;
    if (type == kTlvSha256 && value_length == kDigestLength) digest_entry = value;
    if (type == kTlvRsa2048Pss && value_length == kSignatureLength) has_signature = true;
    position = end;
  }

  const Digest computed = sha256_of(file.first(protected_end));
  if (!digest_entry || !std::equal(computed.begin(), computed.end(), digest_entry->begin())) {
    return base::fail("MCUboot internal SHA-256 validation failed");
  }
  const std::string expected_key = normalized_vendor_key_sha256(vendor_key_sha256);
  if (!key_hash || expected_key.empty() || hex_lower(*key_hash) != expected_key) {
    return base::fail("firmware signing key does not match the QV71640 vendor key");
  }
  if (!has_signature) return base::fail("firmware is missing the RSA-2048-PSS signature TLV");

  Qv71640FirmwareImage image;
  image.sha256 = hex_lower(sha256_of(file));
  image.size = length;
  image.load_address = load_address;
  image.image_size = image_size;
  image.flags = *u32_le(file, 16);
  image.build = *u32_le(file, 24);
  image.crc32 = crc32_of(file);
  image.header_size = header_size;
  image.protected_tlv_size = protected_size;
  image.revision = *u16_le(file, 22);
  image.major = file[20];
  image.minor = file[21];
  image.bytes = std::move(bytes);
  return image;
}

}  // namespace murmex_keyboard::qv71640_firmware
