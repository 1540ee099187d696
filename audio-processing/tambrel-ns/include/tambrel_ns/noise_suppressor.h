// NoiseSuppressor: stationary-noise suppression of one channel's lowest band in
// 160-sample frames (16-bit sample scale), with a matching gain for the upper bands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_fft/fft4g.h"
#include "tambrel_ns/histograms.h"

namespace tambrel_ns::noise_suppressor {

inline constexpr std::size_t kFrameSize = 160;
inline constexpr std::size_t kFftSize = 256;
inline constexpr std::size_t kOverlapSize = 96;
inline constexpr std::size_t kSpectrumSize = 129;

using Spectrum = std::array<float, kSpectrumSize>;
using Overlap = std::array<float, kOverlapSize>;

// One row of the suppression level table.
struct LevelParameters {
  float over_subtraction;
  float minimum_gain;
  bool level_correction;
};

// Levels 0 to 3: gain floors of −6, −12, −18 and about −21 dB.
[[nodiscard]] const LevelParameters& level_parameters(std::uint8_t level);

// Everything a suppressor carries from frame to frame, readable for inspection.
struct NoiseSuppressorState {
  std::vector<Overlap> upper_band_delay;
  Overlap analysis_overlap{};
  Overlap process_overlap{};
  Overlap synthesis_overlap{};
  std::int32_t analyzed_frames = -1;

  // Noise estimation.
  Spectrum noise_spectrum{};
  Spectrum previous_noise_spectrum{};
  Spectrum pause_noise_spectrum{};
  Spectrum model_noise_spectrum{};
  float white_noise_sum = 0.0f;
  float pink_intercept_sum = 0.0f;
  float pink_slope_sum = 0.0f;
  std::array<Spectrum, 3> log_quantiles{};
  std::array<Spectrum, 3> densities{};
  std::array<std::int32_t, 3> quantile_counters{66, 133, 200};
  std::int32_t quantile_updates = 1;
  Spectrum quantile_noise{};

  // Speech probability.
  float lrt_feature = 0.5f;
  float flatness_feature = 0.5f;
  float difference_feature = 0.5f;
  Spectrum bin_log_lrt{};
  histograms::FeatureModel feature_model;
  float difference_normalization = 0.0f;
  float energy_sum = 0.0f;
  std::int32_t frames_to_model_update = 500;
  float prior_speech_probability = 0.5f;
  Spectrum speech_probability{};
  histograms::Histograms histograms;
  Spectrum previous_analysis_magnitude{};

  // Suppression filter.
  Spectrum filter{};
  Spectrum previous_process_magnitude{};
  Spectrum startup_magnitude_sum{};
  float upper_band_gain = 1.0f;
};

// Suppresses noise in one channel. Construction makes every buffer (the FFT tables
// and the upper-band delay lines included); `analyze`, `process`,
// `process_upper_band` and `clamp_frame` allocate nothing. No locks: one thread at a
// time. Per frame the caller runs `analyze` then `process` on band 0, then
// `process_upper_band` on every upper band and `clamp_frame` on every band.
// Frames of another length than 160 samples stop the program.
class NoiseSuppressor {
 public:
  // level 0 to 3 (another value stops the program); num_bands is the processing rate
  // / 16000 and gives num_bands − 1 upper-band delay lines.
  [[nodiscard]] static NoiseSuppressor new_with_bands(std::uint8_t level, std::size_t num_bands);

  // Updates the noise estimate and the speech probability from band 0 of a frame.
  // An all-zero frame after an all-zero overlap changes only previous_noise_spectrum.
  void analyze(std::span<const float> frame);

  // Filters band 0 in place (output lags input by 96 samples, limited to the 16-bit
  // range) and, with two or more bands, updates upper_band_gain.
  void process(std::span<float> frame);

  // Delays upper band `index` + 1 by 96 samples through its delay line and scales it.
  void process_upper_band(std::span<float> frame, std::size_t index, float gain);

  // Limits every sample to −32768..32767; a NaN stays NaN.
  static void clamp_frame(std::span<float> frame);

  [[nodiscard]] float upper_band_gain() const { return state_.upper_band_gain; }
  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }
  [[nodiscard]] const LevelParameters& parameters() const { return *parameters_; }
  [[nodiscard]] const NoiseSuppressorState& state() const { return state_; }

 private:
  NoiseSuppressor(const LevelParameters& parameters, std::size_t num_bands);

  void frame_and_window(std::span<const float> frame, Overlap& overlap);
  void transform_and_magnitude();
  void quantile_noise_estimate();
  void startup_noise_model(std::int32_t n, float spectral_sum);
  void speech_probability(std::int32_t n, float spectral_sum, float energy);
  void noise_spectrum_update();
  void upper_band_gain_update();

  tambrel_fft::fft4g::Fft4g fft_;
  const LevelParameters* parameters_;
  std::size_t num_bands_;
  NoiseSuppressorState state_;

  // Working storage, overwritten by every call.
  std::array<float, kFftSize> frame_buffer_{};
  Spectrum real_{};
  Spectrum imag_{};
  Spectrum magnitude_{};
  Spectrum log_magnitude_{};  // fast_ln of magnitude_
  Spectrum scratch_a_{};
  Spectrum scratch_b_{};
};

}  // namespace tambrel_ns::noise_suppressor
