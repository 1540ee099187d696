// AudioProcessingImpl: the processing state behind the module handle -- stream
// formats, processing rate, buffers and stages -- and the capture frame that runs them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel/audio_converter.h"
#include "tambrel/audio_processing.h"
#include "tambrel/audio_samples_scaler.h"
#include "tambrel/echo_canceller3.h"
#include "tambrel/gain_controller2.h"
#include "tambrel/high_pass_filter.h"
#include "tambrel/residual_echo_detector.h"
#include "tambrel_ns/noise_suppressor.h"

namespace tambrel::audio_processing_impl {

using audio_processing::AudioProcessingConfig;
using audio_processing::AudioProcessingStats;
using audio_processing::StreamFormat;

// Single-producer single-consumer ring of pre-sized sample frames exchanged by
// swapping, with an atomic item count; no operation allocates or blocks.
class SwapQueue {
 public:
  SwapQueue(std::size_t slots, std::size_t frame_length);

  // Swaps `frame` in; false (frame untouched) when every slot is taken.
  [[nodiscard]] bool insert(std::vector<float>& frame);
  // Swaps the oldest frame out into `frame`; false when empty.
  [[nodiscard]] bool remove(std::vector<float>& frame);
  void clear();
  [[nodiscard]] std::size_t size() const { return count_.load(std::memory_order_acquire); }
  [[nodiscard]] std::size_t frame_length() const { return frame_length_; }

 private:
  std::vector<std::vector<float>> slots_;
  std::size_t frame_length_;
  std::size_t write_ = 0;
  std::size_t read_ = 0;
  std::atomic<std::size_t> count_{0};
};

struct StageFlags {
  bool high_pass_configured = false;
  bool noise_suppressors_present = false;
  bool gain_controller2_configured = false;
  bool level_adjustment_configured = false;
  bool echo_canceller_configured = false;
  bool operator==(const StageFlags&) const = default;
};

struct CaptureState {
  std::optional<audio_buffer::AudioBuffer> capture_buffer;
  std::optional<audio_buffer::AudioBuffer> full_band_buffer;
  std::optional<std::int32_t> applied_input_volume;
  std::optional<std::int32_t> recommended_input_volume;
  float previous_pre_adjustment_gain = -1.0f;
  bool echo_path_gain_changed = false;
};

struct RenderState {
  std::optional<audio_buffer::AudioBuffer> render_buffer;
  std::optional<audio_converter::AudioConverter> render_converter;
};

struct LevelAdjuster {
  std::int32_t emulated_input_volume = 255;
  float pre_gain = 1.0f;
  float pre_adjustment_gain = 1.0f;
  audio_samples_scaler::AudioSamplesScaler pre_scaler{1.0f};
  audio_samples_scaler::AudioSamplesScaler post_scaler{1.0f};
  bool emulation_enabled = false;
};

// Owned by one AudioProcessing handle; single-threaded. Buffers and stages are built
// by the initialisations only.
class AudioProcessingImpl {
 public:
  // The creation state (16 kHz mono everywhere), then one initialisation.
  explicit AudioProcessingImpl(const AudioProcessingConfig& config);

  // Installs the residual echo detector (before the formats are initialised).
  void install_residual_echo_detector();

  // Stores the four formats, chooses the processing rate and rebuilds every stage.
  void initialize_locked_with_config(StreamFormat capture_input, StreamFormat capture_output,
                                     StreamFormat render_input, StreamFormat render_output);

  // One frame whose formats have passed the format check.
  void process_stream(std::span<const std::span<const float>> src, StreamFormat input,
                      StreamFormat output, std::span<const std::span<float>> dest);

  // One render frame in the render input format; see AudioProcessing::process_render_f32.
  [[nodiscard]] bool process_render(std::span<const std::span<const float>> src);

  // Inspection.
  [[nodiscard]] const AudioProcessingConfig& config() const { return config_; }
  [[nodiscard]] std::uint32_t processing_rate() const { return processing_rate_; }
  [[nodiscard]] StreamFormat capture_input_format() const { return capture_input_; }
  [[nodiscard]] StreamFormat capture_output_format() const { return capture_output_; }
  [[nodiscard]] StreamFormat render_processing_format() const { return render_processing_; }
  [[nodiscard]] const StageFlags& stage_flags() const { return flags_; }
  [[nodiscard]] const CaptureState& capture() const { return capture_; }
  [[nodiscard]] const RenderState& render() const { return render_; }
  [[nodiscard]] const std::optional<high_pass_filter::HighPassFilter>& high_pass_filter() const {
    return high_pass_filter_;
  }
  [[nodiscard]] const std::vector<tambrel_ns::noise_suppressor::NoiseSuppressor>& noise_suppressors()
      const {
    return noise_suppressors_;
  }
  [[nodiscard]] const echo_canceller3::EchoCanceller3* echo_canceller() const {
    return echo_canceller_ ? &*echo_canceller_ : nullptr;
  }
  [[nodiscard]] const gain_controller2::GainController2* gain_controller2() const {
    return gain_controller2_ ? &*gain_controller2_ : nullptr;
  }
  [[nodiscard]] const residual_echo_detector::ResidualEchoDetector* residual_echo_detector() const {
    return residual_echo_detector_ ? &*residual_echo_detector_ : nullptr;
  }
  [[nodiscard]] const SwapQueue* residual_echo_queue() const {
    return residual_echo_queue_ ? &*residual_echo_queue_ : nullptr;
  }
  [[nodiscard]] const std::optional<LevelAdjuster>& level_adjuster() const { return level_adjuster_; }
  // The echo canceller's figures after the latest capture frame (empty without one).
  [[nodiscard]] const AudioProcessingStats& statistics() const { return statistics_; }
  // Initialisations since creation (build makes two).
  [[nodiscard]] std::uint64_t initializations() const { return initializations_; }

 private:
  [[nodiscard]] StageFlags compute_flags() const;
  [[nodiscard]] bool band_splitting_needed() const;
  [[nodiscard]] std::size_t processed_capture_channels() const;
  void maybe_initialize_capture(StreamFormat input, StreamFormat output);
  void initialize_locked();
  void initialize_high_pass_filter();
  void initialize_noise_suppressor();
  void initialize_echo_controller();
  void initialize_gain_controller2();
  void initialize_level_adjuster();
  void process_capture_stream_locked();

  AudioProcessingConfig config_;
  StreamFormat capture_input_{16000, 1};
  StreamFormat capture_output_{16000, 1};
  StreamFormat render_input_{16000, 1};
  StreamFormat render_output_{16000, 1};
  StreamFormat render_processing_{16000, 1};
  std::uint32_t processing_rate_ = 16000;
  StageFlags flags_;
  CaptureState capture_;
  RenderState render_;
  std::optional<echo_canceller3::EchoCanceller3> echo_canceller_;
  std::optional<gain_controller2::GainController2> gain_controller2_;
  std::vector<tambrel_ns::noise_suppressor::NoiseSuppressor> noise_suppressors_;
  std::optional<high_pass_filter::HighPassFilter> high_pass_filter_;
  std::optional<residual_echo_detector::ResidualEchoDetector> residual_echo_detector_;
  std::optional<SwapQueue> residual_echo_queue_;
  std::vector<float> residual_echo_frame_;
  std::optional<LevelAdjuster> level_adjuster_;
  AudioProcessingStats statistics_;
  std::uint64_t initializations_ = 0;
};

}  // namespace tambrel::audio_processing_impl
