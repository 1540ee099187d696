// SuppressionGain: per-bin suppression gains of band 0 and one gain for the upper bands,
// from the near-end spectrum, the residual echo and the comfort noise, with near-end
// protection.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/moving_average.h"
#include "tambrel_aec3/nearend_detector.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/config.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::suppression_gain {

// One tuning with its masking thresholds blended per bin between the low-band and the
// high-band values (precomputed at construction).
struct GainTuning {
  float max_gain_increase;
  float max_low_band_gain_decrease;
  std::array<float, kFftLengthBy2Plus1> transparent_echo_to_nearend;
  std::array<float, kFftLengthBy2Plus1> suppress_echo_to_nearend;
  std::array<float, kFftLengthBy2Plus1> transparent_echo_to_noise;
};

[[nodiscard]] GainTuning make_gain_tuning(const config::Tuning& tuning,
                                          std::int32_t last_low_band, std::int32_t first_high_band);

// Per-call inputs of `SuppressionGain::get_gain`; spectra are one per capture channel.
struct GainInputs {
  std::span<const PowerSpectrum> nearend;
  // Tells echo activity for the upper-band gain.
  std::span<const PowerSpectrum> echo;
  // Sets the per-bin gains (and, unless the unbounded one is chosen, the near-end
  // detection).
  std::span<const PowerSpectrum> residual_echo;
  std::span<const PowerSpectrum> unbounded_residual_echo;
  std::span<const PowerSpectrum> comfort_noise;
  const render_signal_analyzer::RenderSignalAnalyzer* render_signal_analyzer = nullptr;
  // The echo path state's saturated-echo flag.
  bool saturated_echo = false;
  // The render block at the render buffer's read position (all bands and channels).
  const Block* render = nullptr;
  bool clock_drift = false;
};

// Single-threaded, on the capture thread. Allocates only at construction. Channel
// counts must be those given at construction.
class SuppressionGain {
 public:
  // `sample_rate` is not used: the upper-band gain follows the render block's bands.
  SuppressionGain(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                  std::size_t sample_rate, std::size_t num_capture_channels);

  // True on a delay change, false when the echo path state leaves its initial state.
  void set_initial_state(bool state) { initial_state_ = state; }
  [[nodiscard]] bool initial_state() const { return initial_state_; }

  // Writes the amplitude gains of band 0 and returns the gain of the upper bands.
  [[nodiscard]] float get_gain(const GainInputs& in,
                               std::span<float, kFftLengthBy2Plus1> low_band_gain);

  [[nodiscard]] bool is_nearend_state() const { return nearend_detector_.is_nearend_state(); }
  [[nodiscard]] const GainTuning& normal_tuning() const { return normal_tuning_; }
  [[nodiscard]] const GainTuning& nearend_tuning() const { return nearend_tuning_; }
  [[nodiscard]] const nearend_detector::NearendDetector& nearend_detector() const {
    return nearend_detector_;
  }

 private:
  void low_band_gains(const GainInputs& in, const GainTuning& tuning, bool low_noise_render,
                      std::span<float, kFftLengthBy2Plus1> gain);
  [[nodiscard]] float upper_bands_gain(const GainInputs& in,
                                       std::span<const float, kFftLengthBy2Plus1> gain) const;

  tambrel_simd::SimdBackend backend_;
  std::vector<PowerSpectrum> last_nearend_;
  std::vector<PowerSpectrum> last_echo_;
  std::vector<moving_average::MovingAverage> nearend_smoothers_;
  nearend_detector::NearendDetector nearend_detector_;
  config::Suppressor suppressor_;
  config::EchoAudibility audibility_;
  std::size_t num_capture_channels_;
  std::array<float, kFftLengthBy2Plus1> last_gain_{};
  float average_render_power_ = 32768.0f * 32768.0f;
  GainTuning nearend_tuning_;
  GainTuning normal_tuning_;
  bool initial_state_ = true;
  bool use_unbounded_echo_for_detection_;

  PowerSpectrum nearend_{};
  PowerSpectrum weighted_echo_{};
  PowerSpectrum min_gain_{};
  PowerSpectrum max_gain_{};
};

}  // namespace tambrel_aec3::suppression_gain
