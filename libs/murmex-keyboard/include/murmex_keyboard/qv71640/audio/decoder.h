// The QV71640 microphone packet: IMA ADPCM with the keyboard's nibble order, decoded
// into floating-point samples, resampled linearly to the output rate and cut into 30 ms
// frames. Pure computation: no I/O, no locks, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace murmex_keyboard::qv71640::audio {

// One FFF1 notification: 120 bytes of codes (high nibble first), then the starting
// predictor (signed 16-bit little-endian) and the step index.
inline constexpr std::size_t kQv71640PacketBytes = 123;
inline constexpr std::size_t kQv71640PacketSamples = 240;
inline constexpr std::uint32_t kQv71640SourceSampleRate = 15625;

// Why a notification was rejected.
class Qv71640PacketError {
 public:
  enum class Kind : std::uint8_t { InvalidLength, InvalidStepIndex };

  [[nodiscard]] static Qv71640PacketError invalid_length(std::size_t length) noexcept {
    return {Kind::InvalidLength, length};
  }
  [[nodiscard]] static Qv71640PacketError invalid_step_index(std::uint8_t index) noexcept {
    return {Kind::InvalidStepIndex, index};
  }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The received length or step index.
  [[nodiscard]] std::size_t value() const noexcept { return value_; }
  // "QV71640 packet length is 20; expected 123 bytes" or
  // "QV71640 IMA ADPCM step index 89 is outside 0..=88".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Qv71640PacketError&, const Qv71640PacketError&) = default;

 private:
  Qv71640PacketError(Kind kind, std::size_t value) noexcept : kind_(kind), value_(value) {}
  Kind kind_;
  std::size_t value_;
};

// The state of one IMA ADPCM decoding run (the standard algorithm and tables).
struct ImaAdpcmDecoder {
  std::int16_t predictor = 0;
  std::uint8_t step_index = 0;  // 0..=88; larger values are clamped to 88 on use

  // Decodes one four-bit code and returns the new predictor.
  std::int16_t decode_code(std::uint8_t code) noexcept;
  // Two samples per byte, the high nibble first; `out` holds 2 * bytes.size().
  void decode_high_nibble_first(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) noexcept;
  [[nodiscard]] std::vector<std::int16_t> decode_high_nibble_first(std::span<const std::uint8_t> bytes);
};

// The decoder of one capture: keeps the resampler's carried samples and position and
// the partial frame between packets. Not thread-safe (one worker owns it).
class Qv71640AudioDecoder {
 public:
  using Frame = std::vector<float>;

  // Empty buffers, position 0. A zero rate aborts ("output sample rate must be non-zero").
  [[nodiscard]] static Qv71640AudioDecoder with_output_sample_rate(std::uint32_t output_sample_rate);

  // Decodes one notification value: the frames it completed, in time order (maybe
  // none), or why it was rejected; a rejected packet leaves the decoder unchanged.
  [[nodiscard]] std::expected<std::vector<Frame>, Qv71640PacketError> process_packet(
      std::span<const std::uint8_t> value);

  [[nodiscard]] std::size_t frame_size() const noexcept { return frame_size_; }
  [[nodiscard]] double step() const noexcept { return step_; }
  [[nodiscard]] std::size_t pending_output() const noexcept { return pending_output_.size(); }
  // The samples of the partial frame, taken out (the capture's last, shorter frame).
  [[nodiscard]] Frame take_pending_output() { return std::exchange(pending_output_, {}); }
  [[nodiscard]] std::size_t carried_source_samples() const noexcept { return source_samples_.size(); }

 private:
  explicit Qv71640AudioDecoder(std::uint32_t output_sample_rate);

  std::vector<float> source_samples_;
  double step_;
  double source_position_ = 0.0;
  std::vector<float> pending_output_;
  std::size_t frame_size_;
};

}  // namespace murmex_keyboard::qv71640::audio
