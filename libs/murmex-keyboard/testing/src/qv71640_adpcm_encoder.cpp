// The test-side IMA ADPCM encoder of the keyboard's packets and the WAV reader.
#include "murmex_keyboard/testing/qv71640_adpcm_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

namespace murmex_keyboard::testing {
namespace {

// The IMA ADPCM step sizes and index adjustments (IMA recommended practices, 1992).
constexpr std::array<std::int32_t, 89> kSteps{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<std::int32_t, 8> kAdjust{-1, -1, -1, -1, 2, 4, 6, 8};
constexpr std::size_t kSamplesPerPacket = 240;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::uint8_t Qv71640AdpcmEncoder::encode_sample(std::int16_t sample) {
  const std::int32_t step = kSteps[static_cast<std::size_t>(index_)];
  std::int32_t diff = sample - predictor_;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  // Successive approximation of |diff| / step in three bits, tracking the difference
  // the decoder will reconstruct.
  std::int32_t reconstructed = step >> 3;
  std::int32_t s = step;
  for (std::uint8_t bit = 4; bit != 0; bit = static_cast<std::uint8_t>(bit >> 1)) {
    if (diff >= s) {
      code = static_cast<std::uint8_t>(code | bit);
      diff -= s;
      reconstructed += s;
    }
    s >>= 1;
  }
  predictor_ = (code & 8) != 0 ? predictor_ - reconstructed : predictor_ + reconstructed;
  predictor_ = std::clamp(predictor_, -32768, 32767);
  index_ = std::clamp(index_ + kAdjust[code & 7], 0, 88);
  return code;
}

std::vector<std::uint8_t> Qv71640AdpcmEncoder::encode_packet(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> packet(123, 0);
  const auto start_predictor = static_cast<std::uint16_t>(static_cast<std::int16_t>(predictor_));
  const auto start_index = static_cast<std::uint8_t>(index_);
  const std::int16_t pad = samples.empty() ? std::int16_t{0} : samples.back();
  for (std::size_t i = 0; i < kSamplesPerPacket; i += 2) {
    const std::uint8_t high = encode_sample(i < samples.size() ? samples[i] : pad);
    const std::uint8_t low = encode_sample(i + 1 < samples.size() ? samples[i + 1] : pad);
    packet[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  packet[120] = static_cast<std::uint8_t>(start_predictor & 0xFF);
  packet[121] = static_cast<std::uint8_t>(start_predictor >> 8);
  packet[122] = start_index;
  return packet;
}

std::vector<std::vector<std::uint8_t>> Qv71640AdpcmEncoder::encode_all(std::span<const std::int16_t> samples) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t at = 0; at < samples.size(); at += kSamplesPerPacket) {
    packets.push_back(encode_packet(samples.subspan(at, std::min(kSamplesPerPacket, samples.size() - at))));
  }
  return packets;
}

std::vector<std::int16_t> WavFile::pcm16() const {
  std::vector<std::int16_t> out(data.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(le16(&data[2 * i]));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": cannot read");
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::expected<WavFile, std::string> read_wav(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const auto& b = *bytes;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("read " + path + ": not a RIFF WAVE file");
  }
  WavFile wav;
  bool have_format = false;
  bool have_data = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(&b[at + 4]);
    const std::size_t body = at + 8;
    if (body + size > b.size()) return std::unexpected("read " + path + ": truncated chunk");
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      wav.format = le16(&b[body]);
      wav.channels = le16(&b[body + 2]);
      wav.sample_rate = le32(&b[body + 4]);
      wav.block_align = le16(&b[body + 12]);
      have_format = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      wav.data.assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                      b.begin() + static_cast<std::ptrdiff_t>(body + size));
      have_data = true;
    }
    at = body + size + (size & 1U);
  }
  if (!have_format || !have_data) return std::unexpected("read " + path + ": missing fmt or data chunk");
  return wav;
}

}  // namespace murmex_keyboard::testing
