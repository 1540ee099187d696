// QV71640 packet decoding: IMA ADPCM (high nibble first), scaling, linear resampling and framing.
#include "murmex_keyboard/qv71640/audio/decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/check.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

// The IMA ADPCM step sizes (IMA Digital Audio Focus and Technical Working Groups,
// "Recommended Practices for Enhancing Digital Audio Compatibility", 1992).
constexpr std::array<std::int32_t, 89> kStepSizes{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Index adjustment for the three magnitude bits.
constexpr std::array<std::int8_t, 8> kIndexAdjust{-1, -1, -1, -1, 2, 4, 6, 8};
constexpr std::int32_t kMaxStepIndex = 88;
constexpr float kScale = 1.0F / 32768.0F;

}  // namespace

std::string Qv71640PacketError::display() const {
  if (kind_ == Kind::InvalidLength) {
    return fmt::format("QV71640 packet length is {}; expected {} bytes", value_, kQv71640PacketBytes);
  }
  return fmt::format("QV71640 IMA ADPCM step index {} is outside 0..=88", value_);
}

std::int16_t ImaAdpcmDecoder::decode_code(std::uint8_t code) noexcept {
  const std::int32_t index = std::min<std::int32_t>(step_index, kMaxStepIndex);
  const std::int32_t step = kStepSizes[static_cast<std::size_t>(index)];
  std::int32_t difference = step >> 3;
  if ((code & 4U) != 0) difference += step;
  if ((code & 2U) != 0) difference += step >> 1;
  if ((code & 1U) != 0) difference += step >> 2;
  std::int32_t next = predictor;
  next = (code & 8U) != 0 ? next - difference : next + difference;
  predictor = static_cast<std::int16_t>(std::clamp<std::int32_t>(next, -32768, 32767));
  step_index = static_cast<std::uint8_t>(std::clamp<std::int32_t>(index + kIndexAdjust[code & 7U], 0, kMaxStepIndex));
  return predictor;
}

void ImaAdpcmDecoder::decode_high_nibble_first(std::span<const std::uint8_t> bytes,
                                               std::span<std::int16_t> out) noexcept {
  base::check(out.size() >= bytes.size() * 2, "IMA ADPCM output must hold two samples per byte");
  std::size_t o = 0;
  for (const std::uint8_t byte : bytes) {
    out[o++] = decode_code(static_cast<std::uint8_t>(byte >> 4));
    out[o++] = decode_code(static_cast<std::uint8_t>(byte & 0x0FU));
  }
}

std::vector<std::int16_t> ImaAdpcmDecoder::decode_high_nibble_first(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() * 2);
  decode_high_nibble_first(bytes, out);
  return out;
}

Qv71640AudioDecoder Qv71640AudioDecoder::with_output_sample_rate(std::uint32_t output_sample_rate) {
  base::check(output_sample_rate != 0, "output sample rate must be non-zero");
  return Qv71640AudioDecoder(output_sample_rate);
}

Qv71640AudioDecoder::Qv71640AudioDecoder(std::uint32_t output_sample_rate)
    : step_(static_cast<double>(kQv71640SourceSampleRate) / static_cast<double>(output_sample_rate)),
      frame_size_(static_cast<std::size_t>(std::max<long long>(1, std::llround(output_sample_rate * 0.03)))) {
  // A packet brings 240 samples; a few are carried over, and the output of one packet
  // (about 246 at 16 kHz) joins at most one frame's worth of pending samples.
  source_samples_.reserve(kQv71640PacketSamples + 8);
  pending_output_.reserve(frame_size_ + static_cast<std::size_t>(kQv71640PacketSamples / step_) + 8);
}

std::expected<std::vector<Qv71640AudioDecoder::Frame>, Qv71640PacketError> Qv71640AudioDecoder::process_packet(
    std::span<const std::uint8_t> value) {
  if (value.size() != kQv71640PacketBytes) return std::unexpected(Qv71640PacketError::invalid_length(value.size()));
  const std::uint8_t index = value[122];
  if (index > kMaxStepIndex) return std::unexpected(Qv71640PacketError::invalid_step_index(index));

  ImaAdpcmDecoder adpcm{static_cast<std::int16_t>(static_cast<std::uint16_t>(value[120]) |
                                                  static_cast<std::uint16_t>(value[121] << 8)),
                        index};
  std::array<std::int16_t, kQv71640PacketSamples> samples{};
  adpcm.decode_high_nibble_first(value.first(120), samples);
  for (const std::int16_t s : samples) source_samples_.push_back(static_cast<float>(s) * kScale);

  // Linear interpolation at the fractional read position; t is taken in 64 bits and
  // the blend is done in 32 bits.
  const std::size_t count = source_samples_.size();
  while (source_position_ + 1.0 < static_cast<double>(count)) {
    const auto i = static_cast<std::size_t>(source_position_);
    const auto t = static_cast<float>(source_position_ - static_cast<double>(i));
    pending_output_.push_back((1.0F - t) * source_samples_[i] + t * source_samples_[i + 1]);
    source_position_ += step_;
  }
  const std::size_t consumed = std::min(count, static_cast<std::size_t>(source_position_));
  source_samples_.erase(source_samples_.begin(), source_samples_.begin() + static_cast<std::ptrdiff_t>(consumed));
  source_position_ -= static_cast<double>(consumed);

  std::vector<Frame> frames;
  const std::size_t whole = pending_output_.size() / frame_size_;
  if (whole == 0) return frames;
  frames.reserve(whole);
  auto at = pending_output_.begin();
  for (std::size_t f = 0; f < whole; ++f, at += static_cast<std::ptrdiff_t>(frame_size_)) {
    frames.emplace_back(at, at + static_cast<std::ptrdiff_t>(frame_size_));
  }
  pending_output_.erase(pending_output_.begin(), at);
  return frames;
}

}  // namespace murmex_keyboard::qv71640::audio
