// QV71640 firmware images: the MCUboot layout checks a file passes before it is sent
// to the keyboard's bootloader, and the fields the update reads from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace murmex_keyboard::qv71640_firmware {

// A validated firmware file. Owns the file's bytes (the bytes the update transfers).
struct Qv71640FirmwareImage {
  std::vector<std::uint8_t> bytes;
  std::string sha256;  // of the whole file, 64 lower-case hex characters
  std::uint64_t size = 0;
  std::uint32_t load_address = 0;  // always 0x30000
  std::uint32_t image_size = 0;
  std::uint32_t flags = 0;
  std::uint32_t build = 0;
  std::uint32_t crc32 = 0;  // IEEE 802.3 (zlib) over the whole file
  std::uint16_t header_size = 0;  // always 512
  std::uint16_t protected_tlv_size = 0;
  std::uint16_t revision = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;

  // Checks `bytes` as a QV71640 MCUboot image and reads it; the first failed rule's
  // text otherwise. `vendor_key_sha256` is the SHA-256 of the maker's signing key as
  // hex: compared lower-cased; a value that is not 64 hex characters matches no image.
  // Reads in place; every offset is checked against the file in 64 bits.
  [[nodiscard]] static base::Result<Qv71640FirmwareImage> parse(std::vector<std::uint8_t> bytes,
                                                                std::string_view vendor_key_sha256);

  // "major.minor.revision+build", all decimal (1.0.7+0).
  [[nodiscard]] std::string version_text() const;
};

// Little-endian fields at `offset`; "firmware field at <offset> is truncated" when the
// field would end past the file.
[[nodiscard]] base::Result<std::uint16_t> u16_le(std::span<const std::uint8_t> bytes, std::uint64_t offset);
[[nodiscard]] base::Result<std::uint32_t> u32_le(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Two lower-case hex characters per byte.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// The vendor key hash as parse compares it: `text` lower-cased when it is 64 hex
// characters, otherwise empty (matches no image).
[[nodiscard]] std::string normalized_vendor_key_sha256(std::string_view text);

}  // namespace murmex_keyboard::qv71640_firmware
