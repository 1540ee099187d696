// MCUboot images for tests, signed RSA-2048-PSS (SHA-256, salt 32) over the SHA-256
// of header, image and protected TLV area, as MCUboot's image tool does.
#include "murmex_keyboard/testing/qv71640_firmware_fixture.h"

#include <cstdlib>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

namespace murmex_keyboard::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "firmware fixture: %s failed\n", what);
  std::abort();
}

std::vector<std::uint8_t> digest(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) != 1) die("EVP_Digest");
  return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, const std::vector<std::uint8_t>& value) {
  out.push_back(type);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.insert(out.end(), value.begin(), value.end());
}

std::size_t tlv_bytes(const std::vector<FirmwareTlv>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += 4 + e.value.size();
  return n;
}

}  // namespace

FirmwareFixture::FirmwareFixture() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) die("EVP_RSA_gen");
  key_ = key;
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) die("i2d_PUBKEY");
  key_hash_ = digest(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  key_hash_hex_ = hex(key_hash_);
}

FirmwareFixture::~FirmwareFixture() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

const FirmwareFixture& FirmwareFixture::instance() {
  static const FirmwareFixture fixture;
  return fixture;
}

std::string FirmwareFixture::sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return hex(digest(bytes.data(), bytes.size()));
}

std::uint32_t FirmwareFixture::crc32(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(::crc32_z(::crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

std::vector<std::uint8_t> FirmwareFixture::build(const FirmwareImageLayout& layout) const {
  const std::size_t signature = layout.signature_entry ? 4 + layout.signature_length : 0;
  const std::size_t tlv_area = 4 + tlv_bytes(layout.extra_before) + (layout.key_hash_entry ? 36 : 0) +
                               (layout.digest_entry ? 36 : 0) + signature + tlv_bytes(layout.extra_after);
  std::uint32_t image_size = layout.image_size;
  if (layout.file_size) {
    image_size = static_cast<std::uint32_t>(*layout.file_size - 512 - layout.protected_tlv_size - tlv_area -
                                            layout.trailing.size());
  }
  const std::size_t protected_end = 512 + std::size_t{image_size} + layout.protected_tlv_size;
  std::vector<std::uint8_t> out(protected_end, 0);
  put32(out, 0, layout.magic);
  put32(out, 4, layout.load_address);
  put16(out, 8, layout.header_size);
  put16(out, 10, layout.protected_tlv_size);
  put32(out, 12, image_size);
  put32(out, 16, layout.flags);
  out[20] = layout.major;
  out[21] = layout.minor;
  put16(out, 22, layout.revision);
  put32(out, 24, layout.build);
  for (std::size_t i = 512; i < protected_end; ++i) {
    out[i] = static_cast<std::uint8_t>((i * 31 + layout.pattern_seed) ^ (i >> 8));
  }
  auto hash = digest(out.data(), out.size());

  // The signature over the digest, RSA-PSS with SHA-256 and a 32-byte salt.
  std::vector<std::uint8_t> sig(256);
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr);
    std::size_t sig_length = sig.size();
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &sig_length, hash.data(), hash.size()) != 1) {
      die("EVP_PKEY_sign");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  sig.resize(layout.signature_length, 0xA5);

  std::vector<std::uint8_t> tlvs;
  for (const auto& e : layout.extra_before) append_tlv(tlvs, e.type, e.value);
  if (layout.key_hash_entry) {
    auto key_hash = key_hash_;
    if (layout.other_key) key_hash[0] ^= 0xFF;
    append_tlv(tlvs, 0x01, key_hash);
  }
  if (layout.digest_entry) {
    auto entry = hash;
    if (layout.corrupt_digest) entry[31] ^= 0x01;
    append_tlv(tlvs, 0x10, entry);
  }
  if (layout.signature_entry) append_tlv(tlvs, 0x20, sig);
  for (const auto& e : layout.extra_after) append_tlv(tlvs, e.type, e.value);

  const std::size_t info = out.size();
  out.resize(info + 4);
  put16(out, info, 0x6907);
  put16(out, info + 2, static_cast<std::uint16_t>(4 + tlvs.size()));
  out.insert(out.end(), tlvs.begin(), tlvs.end());
  out.insert(out.end(), layout.trailing.begin(), layout.trailing.end());
  return out;
}

}  // namespace murmex_keyboard::testing
