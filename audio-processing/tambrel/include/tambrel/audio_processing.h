// The audio processing module: its configuration record, the builder, the handle that
// cleans one 10 ms capture frame at a time, and its stream-format errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"
#include "tambrel_agc2/agc2_common.h"

namespace tambrel::audio_processing_impl {
class AudioProcessingImpl;
}

namespace tambrel::audio_processing {

// The format of one stream; a frame holds sample_rate_hz / 100 samples per channel.
struct StreamFormat {
  std::uint32_t sample_rate_hz = 16000;
  std::uint16_t num_channels = 1;
  bool operator==(const StreamFormat&) const = default;
};

// How several input channels become one when the capture buffer has one channel.
enum class CaptureDownmix : std::uint8_t { Average = 0, FirstChannel = 1 };

using AdaptiveDigitalConfig = tambrel_agc2::AdaptiveDigitalConfig;

struct GainController2Section {
  std::optional<AdaptiveDigitalConfig> adaptive_digital{};
  float fixed_gain_db = 0.0f;
  bool input_volume_controller_enabled = false;
};

struct LevelAdjustmentConfig {
  float pre_gain = 1.0f;
  float post_gain = 1.0f;
  bool emulate_input_volume = false;
  std::uint8_t initial_emulated_volume = 255;
};

struct EchoCancellerConfig {
  bool require_high_pass = true;
  bool probabilistic_transparent_mode = false;
};

struct NoiseSuppressionConfig {
  bool analyze_after_echo_canceller = false;
  std::uint8_t level = 2;  // 0 to 3
};

struct HighPassFilterConfig {
  bool full_band = false;
};

// The whole configuration; an absent section leaves its stage out. The defaults of
// the plain fields are only a convenience: callers fill the record completely.
struct AudioProcessingConfig {
  std::optional<float> pre_amplifier_gain{};
  std::optional<GainController2Section> gain_controller2{};
  bool allow_48k_processing = false;
  bool multichannel_render = false;
  bool multichannel_capture = false;
  CaptureDownmix capture_downmix = CaptureDownmix::Average;
  std::optional<LevelAdjustmentConfig> level_adjustment{};
  std::optional<EchoCancellerConfig> echo_canceller{};
  std::optional<NoiseSuppressionConfig> noise_suppression{};
  std::optional<HighPassFilterConfig> high_pass_filter{};
};

// Refuses what the stages cannot run: a noise suppression level above 3, or an
// adaptive digital gain whose max_gain_change_db_per_second is negative or not a
// number. Building the module from a refused configuration stops the program.
[[nodiscard]] base::Status validate(const AudioProcessingConfig& config);

// The module's figures after the latest capture frame; each is absent until a stage
// that measures it has processed a frame (today only the echo canceller does).
struct AudioProcessingStats {
  std::optional<double> echo_return_loss_db;
  std::optional<double> echo_return_loss_enhancement_db;
  std::optional<std::int32_t> delay_ms;  // the echo path delay the canceller estimates
  bool operator==(const AudioProcessingStats&) const = default;
};

// The stream-format errors of process_capture_f32 (and process_render_f32).
struct InvalidSampleRate {
  std::uint32_t rate = 0;
  bool operator==(const InvalidSampleRate&) const = default;
};
struct InvalidChannelCount {
  std::uint16_t count = 0;
  bool operator==(const InvalidChannelCount&) const = default;
};
struct ChannelMismatch {
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  bool operator==(const ChannelMismatch&) const = default;
};
// Never returned by this module; kept so the set of errors is complete.
struct StreamParameterClamped {
  bool operator==(const StreamParameterClamped&) const = default;
};
using Error = std::variant<InvalidSampleRate, InvalidChannelCount, ChannelMismatch,
                           StreamParameterClamped>;

// The debug form the engine logs: "InvalidSampleRate { rate: 7999 }",
// "ChannelMismatch { input: 2, output: 3 }", "StreamParameterClamped".
[[nodiscard]] std::string debug_string(const Error& error);

// Checks a frame's formats. On success nothing is written; on error dest holds the
// best-effort output (silence, or copies of the source where rates match) and the
// first error that applies is returned.
[[nodiscard]] std::expected<void, Error> handle_unsupported_formats_f32(
    std::span<const std::span<const float>> src, StreamFormat input, StreamFormat output,
    std::span<const std::span<float>> dest);

class AudioProcessing;

// A plain record the caller fills, then `build`s.
struct AudioProcessingBuilder {
  AudioProcessingConfig config;
  StreamFormat capture_stream;
  StreamFormat render_stream;
  bool residual_echo_detector = false;

  // Never fails for a configuration that passes `validate`.
  [[nodiscard]] AudioProcessing build() const;
};

// The module handle. Every buffer and stage is made at build (and at a
// re-initialisation, which process_capture_f32 never causes after build); frames
// allocate nothing. One thread at a time: each call runs to completion in the
// caller's thread, nothing is locked. Movable, not copyable.
class AudioProcessing {
 public:
  AudioProcessing(AudioProcessing&&) noexcept;
  AudioProcessing& operator=(AudioProcessing&&) noexcept;
  ~AudioProcessing();

  // One capture frame: src holds one unit-scale slice per input channel, dest one
  // writable slice per output channel, both in the builder's capture_stream format
  // (at least num_channels slices of at least sample_rate_hz / 100 samples each; fewer
  // stops the program). A format error is returned with nothing processed.
  [[nodiscard]] std::expected<void, Error> process_capture_f32(
      std::span<const std::span<const float>> src, std::span<const std::span<float>> dest);

  // One far-end frame in the builder's render_stream format (unit scale). It is
  // queued for the echo canceller (when configured) and for the residual echo
  // detector (when installed); both take it at the next capture frame. The value is
  // true when the echo canceller queued it, false when there is no canceller or its
  // queue already holds 100 frames (the new frame is then dropped and counted, the
  // queued ones keep their order). Call it on the thread that runs capture.
  [[nodiscard]] std::expected<bool, Error> process_render_f32(
      std::span<const std::span<const float>> src);

  [[nodiscard]] StreamFormat capture_stream() const { return capture_stream_; }
  [[nodiscard]] StreamFormat render_stream() const { return render_stream_; }
  // The figures the stages measured after the latest capture frame.
  [[nodiscard]] AudioProcessingStats get_statistics() const;
  // The processing state, for inspection.
  [[nodiscard]] const audio_processing_impl::AudioProcessingImpl& impl() const { return *impl_; }

 private:
  friend struct AudioProcessingBuilder;
  AudioProcessing(std::unique_ptr<audio_processing_impl::AudioProcessingImpl> impl,
                  StreamFormat capture_stream, StreamFormat render_stream);

  std::unique_ptr<audio_processing_impl::AudioProcessingImpl> impl_;
  StreamFormat capture_stream_;
  StreamFormat render_stream_;
};

}  // namespace tambrel::audio_processing
