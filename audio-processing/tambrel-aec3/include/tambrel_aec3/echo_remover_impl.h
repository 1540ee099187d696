// EchoRemoverImpl: the echo remover: linear cancellation, choice of the linear output,
// echo path state, residual echo estimate, comfort noise and suppression, per block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_aec3/aec_state.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/comfort_noise_generator.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/echo_remover.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/residual_echo_estimator.h"
#include "tambrel_aec3/subtractor.h"
#include "tambrel_aec3/subtractor_output.h"
#include "tambrel_aec3/suppression_filter.h"
#include "tambrel_aec3/suppression_gain.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::echo_remover {

// Single-threaded, on the capture thread inside the block processor. Every buffer is
// allocated at construction; process_capture allocates nothing. The capture block must
// have the band count of the sample rate and the capture channel count given here.
class EchoRemoverImpl final : public EchoRemover {
 public:
  EchoRemoverImpl(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                  std::size_t sample_rate, std::size_t num_render_channels,
                  std::size_t num_capture_channels);

  void process_capture(const EchoPathChange& echo_path_change, bool capture_saturated,
                       const std::optional<DelayEstimate>& delay_estimate,
                       const RenderBuffer& render_buffer, Block* linear_output,
                       Block& capture) override;
  [[nodiscard]] float erl_time_domain() const override { return aec_state_.erl_time_domain(); }
  [[nodiscard]] float fullband_erle_log2() const override {
    return aec_state_.fullband_erle_log2();
  }

  [[nodiscard]] const aec_state::AecState& aec_state() const { return aec_state_; }
  [[nodiscard]] const suppression_gain::SuppressionGain& suppression_gain() const {
    return suppression_gain_;
  }
  [[nodiscard]] bool refined_output_selected() const { return refined_output_selected_; }
  [[nodiscard]] std::int32_t gain_change_hold_blocks() const { return gain_change_hold_blocks_; }
  // The last block's amplitude gains of band 0 and of the upper bands.
  [[nodiscard]] const std::array<float, kFftLengthBy2Plus1>& low_band_gain() const {
    return low_band_gain_;
  }
  [[nodiscard]] float high_bands_gain() const { return high_bands_gain_; }
  // The last block's linear stage results, one per capture channel.
  [[nodiscard]] const std::vector<SubtractorOutput>& subtractor_outputs() const {
    return subtractor_outputs_;
  }

 private:
  [[nodiscard]] bool choose_refined() const;

  tambrel_simd::SimdBackend backend_;
  aec3_fft::Aec3Fft fft_;
  render_signal_analyzer::RenderSignalAnalyzer render_signal_analyzer_;
  aec_state::AecState aec_state_;
  subtractor::Subtractor subtractor_;
  suppression_gain::SuppressionGain suppression_gain_;
  comfort_noise_generator::ComfortNoiseGenerator comfort_noise_generator_;
  suppression_filter::SuppressionFilter suppression_filter_;
  std::vector<std::array<float, kBlockSize>> previous_output_;
  std::vector<std::array<float, kBlockSize>> previous_capture_;
  residual_echo_estimator::ResidualEchoEstimator residual_echo_estimator_;
  std::size_t num_capture_channels_;
  bool has_clock_drift_;
  std::int32_t gain_change_hold_blocks_ = 0;
  bool coarse_output_selection_enabled_;
  bool refined_output_selected_ = true;

  // Working storage of one call.
  std::vector<SubtractorOutput> subtractor_outputs_;
  std::vector<std::array<float, kBlockSize>> selected_output_;
  std::vector<FftData> capture_spectrum_;
  std::vector<FftData> output_spectrum_;
  std::vector<PowerSpectrum> linear_echo_power_;
  std::vector<PowerSpectrum> capture_power_;
  std::vector<PowerSpectrum> output_power_;
  std::vector<PowerSpectrum> residual_echo_power_;
  std::vector<PowerSpectrum> unbounded_residual_echo_power_;
  std::vector<FftData> comfort_noise_;
  std::vector<FftData> high_band_comfort_noise_;
  std::array<float, kFftLengthBy2Plus1> low_band_gain_{};
  float high_bands_gain_ = 1.0f;
};

}  // namespace tambrel_aec3::echo_remover
