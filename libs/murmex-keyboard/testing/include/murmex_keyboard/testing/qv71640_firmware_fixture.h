// The firmware-image fixture tool for tests: a throw-away RSA-2048 signing key (made
// with OpenSSL once per process), its SHA-256, and MCUboot images built from a
// description (header, image, protected TLV area, TLV entries, PSS signature), with
// the knobs that make the damaged variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmex_keyboard::testing {

// One raw TLV entry (type, the unread byte, length from the value).
struct FirmwareTlv {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> value;
};

struct FirmwareImageLayout {
  std::uint32_t image_size = 1000;  // S: bytes of the executable image (a pattern)
  std::uint16_t protected_tlv_size = 0;  // P
  std::uint8_t major = 1;
  std::uint8_t minor = 2;
  std::uint16_t revision = 3;
  std::uint32_t build = 45;
  std::uint32_t flags = 0;
  std::uint8_t pattern_seed = 0;
  // Header fields, for the damaged variants.
  std::uint32_t magic = 0x96F3B83D;
  std::uint32_t load_address = 0x30000;
  std::uint16_t header_size = 512;
  // The standard entries: key hash, SHA-256 and signature, in that order.
  bool key_hash_entry = true;
  bool digest_entry = true;
  bool signature_entry = true;
  bool other_key = false;  // the key-hash entry names another key
  bool corrupt_digest = false;
  std::size_t signature_length = 256;  // 384 for an RSA-3072 signature
  std::vector<FirmwareTlv> extra_before;  // entries before the standard ones
  std::vector<FirmwareTlv> extra_after;   // and after them
  // Added to the file after the TLV area (a wrapper's trailing bytes).
  std::vector<std::uint8_t> trailing;
  // Total image size wanted instead of image_size: S is chosen so the file has this length.
  std::optional<std::size_t> file_size;
};

class FirmwareFixture {
 public:
  // The process's fixture (the key is made on first use).
  [[nodiscard]] static const FirmwareFixture& instance();

  // SHA-256 of the signing key's public key (DER), 64 lower-case hex characters.
  [[nodiscard]] const std::string& key_hash_hex() const noexcept { return key_hash_hex_; }
  [[nodiscard]] std::vector<std::uint8_t> build(const FirmwareImageLayout& layout) const;
  // The SHA-256 of `bytes` as lower-case hex, and their CRC-32.
  [[nodiscard]] static std::string sha256_hex(const std::vector<std::uint8_t>& bytes);
  [[nodiscard]] static std::uint32_t crc32(const std::vector<std::uint8_t>& bytes);

  FirmwareFixture(const FirmwareFixture&) = delete;
  FirmwareFixture& operator=(const FirmwareFixture&) = delete;
  ~FirmwareFixture();

 private:
  FirmwareFixture();
  void* key_ = nullptr;  // EVP_PKEY*
  std::vector<std::uint8_t> key_hash_;
  std::string key_hash_hex_;
};

}  // namespace murmex_keyboard::testing
