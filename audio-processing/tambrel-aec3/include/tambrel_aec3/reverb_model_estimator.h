// The echo tail model: ReverbDecayEstimator (decay per block, with its early reverb
// length and tail slope estimators), ReverbFrequencyResponse (spectral shape of the
// tail) and ReverbModelEstimator, one of each per capture channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::reverb_model {

// Σ of the squared taps of block `block_index` × 1/64.
[[nodiscard]] float block_energy_average(std::span<const float> impulse_response,
                                         std::size_t block_index);

// Least-squares slope over N evenly spaced points centred on 0.
class TailSlopeRegressor {
 public:
  void reset(std::int32_t num_points);
  void accumulate(float z);
  [[nodiscard]] bool estimate_available() const {
    return points_ == expected_points_ && expected_points_ != 0;
  }
  [[nodiscard]] float weighted_sum() const { return weighted_sum_; }
  [[nodiscard]] float index_square_sum() const { return index_square_sum_; }

 private:
  float weighted_sum_ = 0.0f;
  float index_square_sum_ = 0.0f;
  float position_ = 0.0f;
  std::int32_t expected_points_ = 0;
  std::int32_t points_ = 0;
};

// Slopes of overlapping six-block sections of the early impulse response.
class EarlyReverbLengthEstimator {
 public:
  explicit EarlyReverbLengthEstimator(std::size_t num_entries);
  void accumulate(float value, float smoothing);
  // Numerators and counters back to zero; the smoothed numerators stay.
  void reset();
  // The early reverb length in blocks.
  [[nodiscard]] std::size_t estimate() const;
  [[nodiscard]] std::size_t sections() const { return sections_; }
  [[nodiscard]] std::span<const float> numerators_smooth() const { return numerators_smooth_; }

 private:
  std::vector<float> numerators_smooth_;
  std::vector<float> numerators_;
  std::size_t coefficients_counter_ = 0;
  std::size_t block_counter_ = 0;
  std::size_t sections_ = 0;
};

// The decay per block of the echo tail: fixed, or estimated from the impulse response.
class ReverbDecayEstimator {
 public:
  explicit ReverbDecayEstimator(const EchoCanceller3Config& config);
  void update(std::span<const float> impulse_response, std::optional<float> linear_filter_quality,
              std::int32_t filter_delay_blocks, bool usable_linear_estimate, bool stationary_block);
  [[nodiscard]] float decay(bool mild) const {
    return use_adaptive_decay_ ? decay_ : (mild ? mild_decay_ : decay_);
  }
  [[nodiscard]] bool adaptive() const { return use_adaptive_decay_; }
  [[nodiscard]] std::size_t block_to_analyze() const { return block_to_analyze_; }
  [[nodiscard]] float smoothing() const { return smoothing_; }
  [[nodiscard]] const EarlyReverbLengthEstimator& early_reverb() const { return early_reverb_; }

 private:
  void analyze_block(std::span<const float> h, std::size_t b);
  void estimate(std::span<const float> h, std::int32_t delay);
  void reset_analysis();

  std::size_t filter_length_blocks_;
  std::size_t filter_length_coefficients_;
  bool use_adaptive_decay_;
  float decay_;
  float mild_decay_;
  EarlyReverbLengthEstimator early_reverb_;
  std::vector<float> previous_gains_;
  std::size_t late_reverb_start_ = 3;
  std::size_t late_reverb_end_ = 3;
  std::size_t block_to_analyze_ = 0;
  std::size_t region_candidate_size_ = 0;
  bool region_identified_ = false;
  float tail_gain_ = 0.0f;
  float smoothing_ = 0.0f;
  TailSlopeRegressor tail_slope_;
};

// The spectral shape of the tail: the direct-path response scaled by the average ratio
// of the last filter block to the direct-path block.
class ReverbFrequencyResponse {
 public:
  explicit ReverbFrequencyResponse(const EchoCanceller3Config& config)
      : conservative_tail_(config.ep_strength.conservative_tail_response) {}
  void update(std::span<const PowerSpectrum> frequency_response,
              std::int32_t filter_delay_blocks, std::optional<float> linear_filter_quality,
              bool stationary_block);
  [[nodiscard]] const PowerSpectrum& tail_response() const { return tail_response_; }
  [[nodiscard]] float average_decay() const { return average_decay_; }

 private:
  float average_decay_ = 0.0f;
  PowerSpectrum tail_response_{};
  bool conservative_tail_;
};

// Single-threaded, owned by the echo path state; storage sized at construction.
class ReverbModelEstimator {
 public:
  ReverbModelEstimator(const EchoCanceller3Config& config,
                       std::size_t num_capture_channels);
  // Every argument holds one entry per capture channel.
  void update(std::span<const std::vector<float>> impulse_responses,
              std::span<const std::vector<PowerSpectrum>> frequency_responses,
              std::span<const std::optional<float>> linear_filter_qualities,
              std::span<const std::int32_t> filter_delays_blocks,
              std::span<const bool> usable_linear_estimates, bool stationary_block);
  // The first channel's decay; the mild value only matters for a fixed decay.
  [[nodiscard]] float reverb_decay(bool mild) const { return decay_estimators_[0].decay(mild); }
  [[nodiscard]] const PowerSpectrum& tail_frequency_response() const {
    return frequency_responses_[0].tail_response();
  }
  [[nodiscard]] const ReverbDecayEstimator& decay_estimator(std::size_t ch) const {
    return decay_estimators_[ch];
  }

 private:
  std::vector<ReverbDecayEstimator> decay_estimators_;
  std::vector<ReverbFrequencyResponse> frequency_responses_;
};

}  // namespace tambrel_aec3::reverb_model
