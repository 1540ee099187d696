// The firmware image checks over images from the fixture tool: the accepted image's
// fields, and a table of damaged files with the text each one ends in.
#include "murmex_keyboard/qv71640_firmware/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "murmex_keyboard/testing/qv71640_firmware_fixture.h"

namespace murmex_keyboard::qv71640_firmware {
namespace {

using testing::FirmwareFixture;
using testing::FirmwareImageLayout;
using testing::FirmwareTlv;
using Bytes = std::vector<std::uint8_t>;

const FirmwareFixture& fixture() { return FirmwareFixture::instance(); }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return text;
}

// Offset of the TLV info header of a fixture image.
std::size_t tlv_info(const FirmwareImageLayout& layout) { return 512 + layout.image_size + layout.protected_tlv_size; }

// Appends raw bytes inside the TLV area (its length grows with them).
Bytes with_tlv_tail(const FirmwareImageLayout& layout, const Bytes& tail) {
  Bytes image = fixture().build(layout);
  const std::size_t info = tlv_info(layout);
  const std::uint16_t length = static_cast<std::uint16_t>(image[info + 2] | (image[info + 3] << 8));
  const std::uint16_t grown = static_cast<std::uint16_t>(length + tail.size());
  image[info + 2] = static_cast<std::uint8_t>(grown);
  image[info + 3] = static_cast<std::uint8_t>(grown >> 8);
  image.insert(image.end(), tail.begin(), tail.end());
  return image;
}

TEST(FirmwareImage, AcceptsASignedImageAndReadsItsFields) {
  FirmwareImageLayout layout;
  layout.image_size = 3000;
  layout.protected_tlv_size = 16;
  layout.flags = 0x10;
  const Bytes file = fixture().build(layout);
  auto image = Qv71640FirmwareImage::parse(file, fixture().key_hash_hex());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bytes, file);
  EXPECT_EQ(image->sha256, FirmwareFixture::sha256_hex(file));
  EXPECT_EQ(image->crc32, FirmwareFixture::crc32(file));
  EXPECT_EQ(image->size, file.size());
  EXPECT_EQ(image->load_address, 0x30000u);
  EXPECT_EQ(image->header_size, 512);
  EXPECT_EQ(image->image_size, 3000u);
  EXPECT_EQ(image->protected_tlv_size, 16);
  EXPECT_EQ(image->flags, 0x10u);
  EXPECT_EQ(image->version_text(), "1.2.3+45");
}

TEST(FirmwareImage, VersionTextIsDecimalWithThePlusBuild) {
  Qv71640FirmwareImage image;
  image.major = 1;
  image.revision = 7;
  EXPECT_EQ(image.version_text(), "1.0.7+0");
  image.major = 255;
  image.minor = 10;
  image.revision = 65535;
  image.build = 4294967295u;
  EXPECT_EQ(image.version_text(), "255.10.65535+4294967295");
}

TEST(FirmwareImage, FieldReadsAreBoundsChecked) {
  const Bytes three{1, 2, 3};
  EXPECT_EQ(u16_le(three, 1).value(), 0x0302);
  EXPECT_EQ(u16_le(three, 2).error(), "firmware field at 2 is truncated");
  EXPECT_EQ(u32_le(three, 0).error(), "firmware field at 0 is truncated");
  EXPECT_EQ(u32_le(three, 0xFFFFFFFFFFFFFFFEull).error(), "firmware field at 18446744073709551614 is truncated");
  EXPECT_EQ(hex_lower(Bytes{0x00, 0xAB, 0x7f}), "00ab7f");
}

TEST(FirmwareImage, DamagedFilesAndKeySettingsTable) {
  const std::string key = fixture().key_hash_hex();
  const FirmwareImageLayout base;
  auto built = [](auto change) {
    FirmwareImageLayout layout;
    change(layout);
    return fixture().build(layout);
  };
  auto patched = [](std::size_t at, std::uint8_t value) {
    Bytes image = fixture().build(FirmwareImageLayout{});
    image[at] = value;
    return image;
  };
  const std::string kHeader = "firmware file is shorter than the MCUboot header";
  const std::string kLength = "MCUboot image length exceeds the firmware file";
  const std::string kBoundary = "MCUboot TLV boundary does not match the file length; wrapper bytes are not allowed";
  const std::string kSha = "MCUboot internal SHA-256 validation failed";
  const std::string kKey = "firmware signing key does not match the QV71640 vendor key";
  const std::string kSignature = "firmware is missing the RSA-2048-PSS signature TLV";
  const Bytes good = fixture().build(base);

  struct Case {
    const char* name;
    Bytes file;
    std::string key_setting;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), key, kHeader},
      {"a correct 32-byte header alone", Bytes(good.begin(), good.begin() + 32), key, kLength},
      {"magic", patched(0, 0x3C), key, "MCUboot magic does not match"},
      {"load address", patched(6, 0x04), key, "firmware layout is not compatible with QV71640"},
      {"header size 256", built([](auto& s) { s.header_size = 256; }), key,
       "firmware layout is not compatible with QV71640"},
      {"image size zero", built([](auto& s) { s.image_size = 0; }), key, "MCUboot image size is zero"},
      {"cut inside the image", Bytes(good.begin(), good.begin() + 700), key, kLength},
      {"cut inside the TLV area", Bytes(good.begin(), good.end() - 10), key, kBoundary},
      {"image size beyond a 32-bit file offset", patched(15, 0xFF), key, kLength},
      {"TLV magic", patched(tlv_info(base), 0x08), key, "MCUboot TLV magic does not match"},
      {"one wrapper byte appended", built([](auto& s) { s.trailing = {0}; }), key, kBoundary},
      {"TLV length below 4", [&] {
         Bytes image = patched(tlv_info(base) + 2, 3);
         image[tlv_info(base) + 3] = 0;
         return image;
       }(), key, kBoundary},
      {"only the TLV info header",
       built([](auto& s) { s.key_hash_entry = s.digest_entry = s.signature_entry = false; }), key, kSha},
      {"entry header truncated", with_tlv_tail(base, {0x30, 0x00}), key, "MCUboot TLV entry header is truncated"},
      {"entry past its boundary", with_tlv_tail(base, {0x30, 0x00, 0x10, 0x00, 0x01}), key,
       "MCUboot TLV entry exceeds its declared boundary"},
      {"a 48-byte digest entry is skipped",
       built([](auto& s) {
         s.digest_entry = false;
         s.extra_after = {FirmwareTlv{0x10, Bytes(48, 0x11)}};
       }),
       key, kSha},
      {"digest of other content", built([](auto& s) { s.corrupt_digest = true; }), key, kSha},
      {"protected TLV area is hashed", [] {
         FirmwareImageLayout layout;
         layout.protected_tlv_size = 8;
         Bytes image = fixture().build(layout);
         image[512 + layout.image_size + 3] ^= 0x40;
         return image;
       }(), key, kSha},
      {"the last digest entry counts", built([](auto& s) { s.extra_after = {FirmwareTlv{0x10, Bytes(32, 0)}}; }), key,
       kSha},
      {"an earlier wrong digest entry is overridden",
       built([](auto& s) { s.extra_before = {FirmwareTlv{0x10, Bytes(32, 0)}}; }), key, ""},
      {"signed with another key", built([](auto& s) { s.other_key = true; }), key, kKey},
      {"no key-hash entry", built([](auto& s) { s.key_hash_entry = false; }), key, kKey},
      {"empty key setting", good, "", kKey},
      {"key setting in upper case", good, upper(key), ""},
      {"key setting of 63 characters", good, key.substr(1), kKey},
      {"key setting with a space", good, " " + key.substr(1), kKey},
      {"key setting not hex", good, "g" + key.substr(1), kKey},
      {"RSA-3072 signature", built([](auto& s) { s.signature_length = 384; }), key, kSignature},
      {"no signature", built([](auto& s) { s.signature_entry = false; }), key, kSignature},
      {"unknown entries are skipped",
       built([](auto& s) {
         s.extra_before = {FirmwareTlv{0x40, Bytes(5, 1)}};
         s.extra_after = {FirmwareTlv{0x22, {}}};
       }),
       key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Qv71640FirmwareImage::parse(c.file, c.key_setting);
    if (c.expected.empty()) {
      EXPECT_TRUE(image) << image.error();
    } else {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), c.expected);
    }
  }
}

TEST(FirmwareImage, EveryTruncationOfAnImageEndsInAText) {
  FirmwareImageLayout layout;
  layout.image_size = 40;
  const Bytes good = fixture().build(layout);
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto image = Qv71640FirmwareImage::parse(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)),
                                             fixture().key_hash_hex());
    ASSERT_FALSE(image) << n;
  }
}

}  // namespace
}  // namespace murmex_keyboard::qv71640_firmware
