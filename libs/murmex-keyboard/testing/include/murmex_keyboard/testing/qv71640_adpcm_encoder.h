// The keyboard side of the microphone stream, for tests: an IMA ADPCM encoder that
// turns 15625 Hz PCM into 123-byte QV71640 packets (codes high nibble first, the
// packet's starting predictor and step index behind them), and a small WAV reader.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace murmex_keyboard::testing {

// Encodes with the standard IMA ADPCM rule; the state runs on from packet to packet,
// and every packet carries the state it starts from.
class Qv71640AdpcmEncoder {
 public:
  // One packet of 240 samples (a shorter tail is padded with the last sample).
  [[nodiscard]] std::vector<std::uint8_t> encode_packet(std::span<const std::int16_t> samples);
  // Every packet of `samples`, in order.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> encode_all(std::span<const std::int16_t> samples);

 private:
  std::uint8_t encode_sample(std::int16_t sample);
  std::int32_t predictor_ = 0;
  std::int32_t index_ = 0;
};

// A WAV file as read by read_wav: its format tag, rate, channels, block alignment and
// the bytes of its data chunk.
struct WavFile {
  std::uint16_t format = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;
  std::vector<std::uint8_t> data;
  // The data as 16-bit little-endian samples (format 1).
  [[nodiscard]] std::vector<std::int16_t> pcm16() const;
};
[[nodiscard]] std::expected<WavFile, std::string> read_wav(const std::string& path);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path);

}  // namespace murmex_keyboard::testing
