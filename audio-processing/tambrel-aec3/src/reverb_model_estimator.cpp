// The echo tail model: decay per block and spectral shape of the tail.
#include "tambrel_aec3/reverb_model_estimator.h"

#include <algorithm>
#include <cmath>

#include "tambrel_aec3/fast_log2.h"

namespace tambrel_aec3::reverb_model {
namespace {

constexpr std::size_t kEarlySectionBlocks = 9;
// Slopes of log2(1.1) and log2(0.8) per block in numerator units.
constexpr float kEarlyRisingSlope = 10137.791f;
constexpr float kEarlyFallingSlope = -23734.955f;

}  // namespace

float block_energy_average(std::span<const float> impulse_response, std::size_t block_index) {
  const std::size_t begin = block_index * kBlockSize;
  if (begin + kBlockSize > impulse_response.size()) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = begin; i < begin + kBlockSize; ++i) {
    sum += impulse_response[i] * impulse_response[i];
  }
  return sum * (1.0f / 64.0f);
}

// ---------------------------------------------------------------------------------------

void TailSlopeRegressor::reset(std::int32_t num_points) {
  const auto n = static_cast<float>(num_points);
  weighted_sum_ = 0.0f;
  index_square_sum_ = n * (n * n - 1.0f) * 0.083333336f;
  position_ = num_points > 0 ? -n * 0.5f + 0.5f : 0.0f;
  expected_points_ = num_points;
  points_ = 0;
}

void TailSlopeRegressor::accumulate(float z) {
  weighted_sum_ += position_ * z;
  position_ += 1.0f;
  ++points_;
}

// ---------------------------------------------------------------------------------------

EarlyReverbLengthEstimator::EarlyReverbLengthEstimator(std::size_t num_entries)
    : numerators_smooth_(num_entries, 0.0f), numerators_(num_entries, 0.0f) {}

void EarlyReverbLengthEstimator::accumulate(float value, float smoothing) {
  if (numerators_.empty()) return;
  const std::size_t n = block_counter_;
  const std::size_t last = std::min(n, numerators_.size() - 1);
  const std::size_t first = n > 5 ? n - 5 : 0;
  float add = value * (static_cast<float>(coefficients_counter_) - 191.5f) +
              64.0f * value * (static_cast<float>(n) - static_cast<float>(last));
  for (std::size_t s = last + 1; s-- > first;) {
    numerators_[s] += add;
    add += 64.0f * value;
  }
  if (++coefficients_counter_ == kBlockSize) {
    if (n >= 5 && n - 5 < numerators_.size()) {
      numerators_smooth_[n - 5] += smoothing * (numerators_[n - 5] - numerators_smooth_[n - 5]);
      sections_ = n - 4;
    }
    block_counter_ = n + 1;
    coefficients_counter_ = 0;
  }
}

void EarlyReverbLengthEstimator::reset() {
  coefficients_counter_ = 0;
  std::fill(numerators_.begin(), numerators_.end(), 0.0f);
  block_counter_ = 0;
}

std::size_t EarlyReverbLengthEstimator::estimate() const {
  if (sections_ < kEarlySectionBlocks) return 0;
  std::optional<float> min_tail;
  for (std::size_t s = kEarlySectionBlocks; s < std::min(sections_, numerators_smooth_.size());
       ++s) {
    min_tail = std::min(min_tail.value_or(numerators_smooth_[s]), numerators_smooth_[s]);
  }
  if (min_tail) *min_tail *= 0.9f;
  for (std::size_t k = std::min<std::size_t>(8, numerators_smooth_.size() - 1); k >= 1; --k) {
    const float v = numerators_smooth_[k];
    if (v > kEarlyRisingSlope || (v < kEarlyFallingSlope && (!min_tail || v < *min_tail))) {
      return k + 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------

ReverbDecayEstimator::ReverbDecayEstimator(const EchoCanceller3Config& config)
    : filter_length_blocks_(config.filter.refined.length_blocks),
      filter_length_coefficients_(config.filter.refined.length_blocks * kBlockSize),
      use_adaptive_decay_(config.ep_strength.reverb_decay < 0.0f),
      decay_(std::fabs(config.ep_strength.reverb_decay)),
      mild_decay_(std::fabs(config.ep_strength.nearend_reverb_decay)),
      early_reverb_(filter_length_blocks_ > kEarlySectionBlocks
                        ? filter_length_blocks_ - kEarlySectionBlocks
                        : 0),
      previous_gains_(filter_length_blocks_, 0.0f) {}

void ReverbDecayEstimator::reset_analysis() {
  early_reverb_.reset();
  tail_slope_.reset(0);
  region_identified_ = false;
  smoothing_ = 0.0f;
  late_reverb_start_ = 0;
  late_reverb_end_ = 0;
  block_to_analyze_ = 0;
  region_candidate_size_ = 0;
}

void ReverbDecayEstimator::update(std::span<const float> impulse_response,
                                  std::optional<float> linear_filter_quality,
                                  std::int32_t filter_delay_blocks, bool usable_linear_estimate,
                                  bool stationary_block) {
  if (stationary_block) return;
  const bool feasible = usable_linear_estimate && filter_delay_blocks >= 1 &&
                        filter_delay_blocks < static_cast<std::int32_t>(filter_length_blocks_) - 3 &&
                        impulse_response.size() == filter_length_coefficients_;
  if (!feasible) {
    reset_analysis();
    return;
  }
  if (!use_adaptive_decay_) return;
  smoothing_ = std::max(smoothing_, linear_filter_quality ? 0.2f * *linear_filter_quality : 0.0f);
  if (smoothing_ == 0.0f) return;
  if (block_to_analyze_ < filter_length_blocks_) {
    analyze_block(impulse_response, block_to_analyze_);
    ++block_to_analyze_;
  } else {
    estimate(impulse_response, filter_delay_blocks);
  }
}

void ReverbDecayEstimator::analyze_block(std::span<const float> h, std::size_t b) {
  const float gain = std::max(block_energy_average(h, b), 1e-32f);
  const float prev = previous_gains_[b];
  const bool adapting = prev > 1.1f * gain || prev < 0.9f * gain;
  const bool below_floor = gain <= tail_gain_;
  previous_gains_[b] = gain;
  region_identified_ = region_identified_ || adapting || below_floor;
  if (!region_identified_) ++region_candidate_size_;
  if (b <= late_reverb_end_) {
    for (std::size_t i = b * kBlockSize; i < (b + 1) * kBlockSize; ++i) {
      const float z = fast_log2(h[i] * h[i] + 1e-10f);
      if (b >= late_reverb_start_) tail_slope_.accumulate(z);
      early_reverb_.accumulate(z, smoothing_);
    }
  }
}

void ReverbDecayEstimator::estimate(std::span<const float> h, std::int32_t delay) {
  const auto d = static_cast<std::size_t>(delay);
  block_to_analyze_ = std::min(d + 3, filter_length_blocks_);
  const float first_gain = block_energy_average(h, block_to_analyze_);
  tail_gain_ = block_energy_average(h, filter_length_blocks_ - 1);
  float peak = 0.0f;
  for (std::size_t i = d * kBlockSize; i < (d + 1) * kBlockSize; ++i) {
    peak = std::max(peak, h[i] * h[i]);
  }
  const bool valid = first_gain > 2.0f * tail_gain_ && peak < 100.0f;
  const std::size_t early = early_reverb_.estimate();
  const std::int64_t late_length =
      static_cast<std::int64_t>(region_candidate_size_) - static_cast<std::int64_t>(early);

  if (late_length >= 5) {
    if (valid && tail_slope_.estimate_available()) {
      const float f = tail_slope_.index_square_sum() == 0.0f
                          ? 1.0f
                          : std::exp2(64.0f * tail_slope_.weighted_sum() /
                                      tail_slope_.index_square_sum());
      const float target = std::max(std::min(std::max(f, 0.97f * decay_), 0.95f), 0.02f);
      decay_ += smoothing_ * (target - decay_);
    }
    tail_slope_.reset(static_cast<std::int32_t>(64 * late_length));
    late_reverb_start_ = d + 3 + early;
    late_reverb_end_ = block_to_analyze_ + region_candidate_size_ - 1;
  } else {
    tail_slope_.reset(0);
    late_reverb_start_ = 0;
    late_reverb_end_ = 0;
  }
  region_identified_ =
      first_gain <= 4.0f * tail_gain_ || first_gain <= 2.0f * tail_gain_ || peak >= 100.0f;
  region_candidate_size_ = 0;
  smoothing_ = 0.0f;
  early_reverb_.reset();
}

// ---------------------------------------------------------------------------------------

void ReverbFrequencyResponse::update(std::span<const PowerSpectrum> frequency_response,
                                     std::int32_t filter_delay_blocks,
                                     std::optional<float> linear_filter_quality,
                                     bool stationary_block) {
  if (stationary_block || !linear_filter_quality || frequency_response.empty()) return;
  const std::size_t delay = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(filter_delay_blocks, 0)), frequency_response.size() - 1);
  const PowerSpectrum& direct = frequency_response[delay];
  const PowerSpectrum& tail = frequency_response.back();
  float tail_sum = 0.0f;
  float direct_sum = 0.0f;
  for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
    tail_sum += tail[k];
    direct_sum += direct[k];
  }
  const float ratio = direct_sum == 0.0f ? 0.0f : tail_sum / direct_sum;
  average_decay_ += 0.2f * *linear_filter_quality * (ratio - average_decay_);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    tail_response_[k] = direct[k] * average_decay_;
  }
  if (conservative_tail_) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      tail_response_[k] = std::max(tail_response_[k], tail[k]);
    }
  }
  for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
    tail_response_[k] =
        std::max(tail_response_[k], 0.5f * (tail_response_[k - 1] + tail_response_[k + 1]));
  }
}

// ---------------------------------------------------------------------------------------

ReverbModelEstimator::ReverbModelEstimator(const EchoCanceller3Config& config,
                                           std::size_t num_capture_channels) {
  decay_estimators_.reserve(std::max<std::size_t>(num_capture_channels, 1));
  frequency_responses_.reserve(std::max<std::size_t>(num_capture_channels, 1));
  // The queries read channel 0, so there is always one.
  for (std::size_t ch = 0; ch < std::max<std::size_t>(num_capture_channels, 1); ++ch) {
    decay_estimators_.emplace_back(config);
    frequency_responses_.emplace_back(config);
  }
}

void ReverbModelEstimator::update(std::span<const std::vector<float>> impulse_responses,
                                  std::span<const std::vector<PowerSpectrum>> frequency_responses,
                                  std::span<const std::optional<float>> linear_filter_qualities,
                                  std::span<const std::int32_t> filter_delays_blocks,
                                  std::span<const bool> usable_linear_estimates,
                                  bool stationary_block) {
  const std::size_t n = std::min({impulse_responses.size(), frequency_responses.size(),
                                  linear_filter_qualities.size(), filter_delays_blocks.size(),
                                  usable_linear_estimates.size(), decay_estimators_.size()});
  for (std::size_t ch = 0; ch < n; ++ch) {
    frequency_responses_[ch].update(frequency_responses[ch], filter_delays_blocks[ch],
                                    linear_filter_qualities[ch], stationary_block);
    decay_estimators_[ch].update(impulse_responses[ch], linear_filter_qualities[ch],
                                 filter_delays_blocks[ch], usable_linear_estimates[ch],
                                 stationary_block);
  }
}

}  // namespace tambrel_aec3::reverb_model
