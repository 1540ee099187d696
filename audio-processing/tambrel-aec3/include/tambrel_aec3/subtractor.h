// Subtractor: the linear echo canceller. Per capture channel a refined and a coarse
// adaptive filter predict the echo of band 0, which is subtracted from the capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/adaptive_fir_filter.h"
#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/filter_update_gain.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/subtractor_output.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::aec_state {
class AecState;
}  // namespace tambrel_aec3::aec_state

namespace tambrel_aec3::subtractor {

// s = the time-domain prediction of spectrum S (second half of its inverse, scaled by
// 1/64), e = y − s.
void prediction_error(const aec3_fft::Aec3Fft& fft, const FftData& S,
                      std::span<const float, kBlockSize> y, std::span<float, kBlockSize> e,
                      std::span<float, kBlockSize> s);

// Tracks the refined filter's error against the capture energy over windows of four
// blocks; asks for a down-scaling when the error persistently exceeds the capture.
class FilterMisadjustmentEstimator {
 public:
  void update(const SubtractorOutput& output);
  [[nodiscard]] bool is_adjustment_needed() const { return error_ratio_ > 10.0f; }
  [[nodiscard]] float adjustment() const;
  void reset();
  [[nodiscard]] float error_ratio() const { return error_ratio_; }

 private:
  std::int32_t window_blocks_ = 4;
  std::int32_t blocks_in_window_ = 0;
  float error_sum_ = 0.0f;
  float capture_sum_ = 0.0f;
  float error_ratio_ = 0.0f;
  std::int32_t high_error_hold_ = 0;
};

// Single-threaded, inside the echo remover. Every buffer is allocated at construction;
// process and the echo path change handling allocate nothing.
class Subtractor {
 public:
  Subtractor(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
             std::size_t num_render_channels, std::size_t num_capture_channels);

  // One block: predicts and subtracts the echo from band 0 of every capture channel and
  // adapts the filters. `outputs` holds one entry per capture channel.
  void process(const RenderBuffer& render_buffer, const Block& capture,
               const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
               const aec_state::AecState& aec_state, std::span<SubtractorOutput> outputs);
  void handle_echo_path_change(const EchoPathChange& change);
  // Moves gains and filter sizes toward the steady settings over the transition time.
  void exit_initial_state();

  // Per capture channel: one |H|² spectrum per refined filter partition.
  [[nodiscard]] const std::vector<std::vector<PowerSpectrum>>& filter_frequency_responses() const {
    return frequency_responses_;
  }
  // Per capture channel: the refined filter's impulse response (64 × size taps).
  [[nodiscard]] const std::vector<std::vector<float>>& filter_impulse_responses() const {
    return impulse_responses_;
  }
  [[nodiscard]] const adaptive_fir_filter::AdaptiveFirFilter& refined_filter(std::size_t ch) const {
    return refined_filters_[ch];
  }
  [[nodiscard]] const adaptive_fir_filter::AdaptiveFirFilter& coarse_filter(std::size_t ch) const {
    return coarse_filters_[ch];
  }
  [[nodiscard]] const filter_update_gain::RefinedFilterUpdateGain& refined_gain(
      std::size_t ch) const {
    return refined_gains_[ch];
  }
  [[nodiscard]] const filter_update_gain::CoarseFilterUpdateGain& coarse_gain(
      std::size_t ch) const {
    return coarse_gains_[ch];
  }

 private:
  aec3_fft::Aec3Fft fft_;
  tambrel_simd::SimdBackend backend_;
  config::Filter filter_config_;
  std::size_t num_capture_channels_;
  bool use_coarse_reseed_hold_ = true;
  std::vector<adaptive_fir_filter::AdaptiveFirFilter> refined_filters_;
  std::vector<adaptive_fir_filter::AdaptiveFirFilter> coarse_filters_;
  std::vector<filter_update_gain::RefinedFilterUpdateGain> refined_gains_;
  std::vector<filter_update_gain::CoarseFilterUpdateGain> coarse_gains_;
  std::vector<FilterMisadjustmentEstimator> misadjustment_;
  std::vector<std::uint64_t> coarse_behind_blocks_;
  std::vector<std::int32_t> coarse_reseed_hold_;
  std::vector<std::vector<PowerSpectrum>> frequency_responses_;
  std::vector<std::vector<float>> impulse_responses_;
};

}  // namespace tambrel_aec3::subtractor
