// Clipping prediction from crest-factor changes and projected peaks.
#include "tambrel_agc2/clipping_predictor.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace tambrel_agc2::clipping_predictor {
namespace {
using clipping_predictor_level_buffer::ClippingPredictorLevelBuffer;
using clipping_predictor_level_buffer::Level;

constexpr int kMinMicLevel = 0;
constexpr int kMaxMicLevel = 255;
// Largest gain cut the adaptive step asks for in one go.
constexpr int kMaxGainChangeDb = 15;

float compute_crest_factor(const Level& level) {
  return float_s16_to_dbfs(level.max) - float_s16_to_dbfs(std::sqrt(level.average));
}

std::int32_t clamp_level(std::int32_t v, std::int32_t min_level, std::int32_t max_level) {
  base::check(min_level <= max_level, "clipping predictor: min_level above max_level");
  return std::clamp(v, min_level, max_level);
}

int gain_at(std::int32_t volume) {
  base::check(volume >= kMinMicLevel && volume <= kMaxMicLevel,
              "clipping predictor: volume outside 0..255");
  return kGainMapDb[static_cast<std::size_t>(volume)];
}

// Volume steps that lower the gain by at least -gain_change_db (0 < ... ≤ 15 dB).
std::int32_t compute_volume_update(int gain_change_db, std::int32_t level, std::int32_t min_level) {
  std::int32_t volume = level;
  if (gain_change_db == 0) return volume;
  const int base_gain = gain_at(level);
  while (volume > min_level && gain_at(volume) - base_gain > gain_change_db) --volume;
  return volume;
}
}  // namespace

// clang-format off
const std::array<int, 256> kGainMapDb = {
    -56, -54, -52, -50, -48, -47, -45, -43, -42, -40, -38, -37, -35, -34, -33, -31,
    -30, -29, -27, -26, -25, -24, -23, -22, -20, -19, -18, -17, -16, -15, -14, -14,
    -13, -12, -11, -10, -9, -8, -8, -7, -6, -5, -5, -4, -3, -2, -2, -1,
    0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8,
    8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15,
    15, 16, 16, 17, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20, 21, 21,
    21, 22, 22, 22, 23, 23, 23, 24, 24, 24, 24, 25, 25, 25, 26, 26,
    26, 27, 27, 27, 28, 28, 28, 28, 29, 29, 29, 30, 30, 30, 30, 31,
    31, 31, 32, 32, 32, 32, 33, 33, 33, 33, 34, 34, 34, 35, 35, 35,
    35, 36, 36, 36, 36, 37, 37, 37, 38, 38, 38, 38, 39, 39, 39, 39,
    40, 40, 40, 40, 41, 41, 41, 41, 42, 42, 42, 42, 43, 43, 43, 44,
    44, 44, 44, 45, 45, 45, 45, 46, 46, 46, 46, 47, 47, 47, 47, 48,
    48, 48, 48, 49, 49, 49, 49, 50, 50, 50, 50, 51, 51, 51, 51, 52,
    52, 52, 52, 53, 53, 53, 53, 54, 54, 54, 54, 55, 55, 55, 55, 56,
    56, 56, 56, 57, 57, 57, 57, 58, 58, 58, 58, 59, 59, 59, 59, 60,
    60, 60, 60, 61, 61, 61, 61, 62, 62, 62, 62, 63, 63, 63, 63, 64,
};
// clang-format on

LevelHistory::LevelHistory(std::size_t num_channels, std::int32_t capacity) {
  buffers_.reserve(num_channels);
  for (std::size_t c = 0; c < num_channels; ++c) buffers_.emplace_back(capacity);
}

void LevelHistory::reset() {
  for (auto& b : buffers_) b.reset();
}

void LevelHistory::analyze(ConstChannelsView channels) {
  base::check(channels.size() <= buffers_.size(),
              "clipping predictor: more channels than level buffers");
  for (std::size_t c = 0; c < channels.size(); ++c) {
    float sum_squares = 0.0f;
    float peak = 0.0f;
    for (const float v : channels[c]) {
      sum_squares += v * v;
      const float a = std::fabs(v);
      if (a > peak) peak = a;  // NaN never wins
    }
    buffers_[c].push({sum_squares / static_cast<float>(channels[c].size()), peak});
  }
}

const ClippingPredictorLevelBuffer& LevelHistory::channel(std::size_t c) const {
  base::check(c < buffers_.size(), "clipping predictor: channel without a level buffer");
  return buffers_[c];
}

ClippingEventPredictor::ClippingEventPredictor(std::size_t num_channels, std::int32_t window_length,
                                               std::int32_t reference_window_length,
                                               std::int32_t reference_window_delay,
                                               float clipping_threshold, float crest_factor_margin)
    : history_(num_channels, reference_window_length + reference_window_delay),
      window_length_(window_length),
      reference_window_length_(reference_window_length),
      reference_window_delay_(reference_window_delay),
      clipping_threshold_(clipping_threshold),
      crest_factor_margin_(crest_factor_margin) {}

std::optional<std::int32_t> ClippingEventPredictor::estimate_clipped_level_step(
    std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
    std::int32_t max_level) const {
  const auto& buffer = history_.channel(channel);
  if (level <= min_level) return std::nullopt;
  const auto window = buffer.compute_partial_metrics(0, window_length_);
  if (!window || float_s16_to_dbfs(window->max) <= clipping_threshold_) return std::nullopt;
  const auto reference =
      buffer.compute_partial_metrics(reference_window_delay_, reference_window_length_);
  if (!reference) return std::nullopt;
  const bool clipping_predicted =
      compute_crest_factor(*window) < compute_crest_factor(*reference) - crest_factor_margin_;
  if (!clipping_predicted) return std::nullopt;
  const std::int32_t new_level = clamp_level(level - default_step, min_level, max_level);
  const std::int32_t step = level - new_level;
  if (step > 0) return step;
  return std::nullopt;
}

ClippingPeakPredictor::ClippingPeakPredictor(std::size_t num_channels, std::int32_t window_length,
                                             std::int32_t reference_window_length,
                                             std::int32_t reference_window_delay,
                                             std::int32_t clipping_threshold,
                                             bool adaptive_step_estimation)
    : history_(num_channels, reference_window_length + reference_window_delay),
      window_length_(window_length),
      reference_window_length_(reference_window_length),
      reference_window_delay_(reference_window_delay),
      clipping_threshold_(clipping_threshold),
      adaptive_step_estimation_(adaptive_step_estimation) {}

std::optional<std::int32_t> ClippingPeakPredictor::estimate_clipped_level_step(
    std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
    std::int32_t max_level) const {
  const auto& buffer = history_.channel(channel);
  if (level <= min_level) return std::nullopt;
  const auto reference =
      buffer.compute_partial_metrics(reference_window_delay_, reference_window_length_);
  if (!reference) return std::nullopt;
  const auto window = buffer.compute_partial_metrics(0, window_length_);
  const auto threshold = static_cast<float>(clipping_threshold_);
  if (!window || float_s16_to_dbfs(window->max) <= threshold) return std::nullopt;
  const float projected_peak_dbfs =
      compute_crest_factor(*reference) + float_s16_to_dbfs(std::sqrt(window->average));
  if (projected_peak_dbfs <= threshold) return std::nullopt;

  std::int32_t step = default_step;
  if (adaptive_step_estimation_) {
    // Clamped as a float first so that a huge projection cannot overflow the cast.
    const int gain_change_db = static_cast<int>(
        std::clamp(-std::ceil(projected_peak_dbfs), -static_cast<float>(kMaxGainChangeDb), 0.0f));
    const std::int32_t volume = compute_volume_update(gain_change_db, level, min_level);
    step = std::max(level - volume, default_step);
  }
  const std::int32_t new_level = clamp_level(level - step, min_level, max_level);
  if (level > new_level) return level - new_level;
  return std::nullopt;
}

void ClippingPredictor::reset() {
  std::visit([](auto& p) { p.reset(); }, impl_);
}

void ClippingPredictor::analyze(ConstChannelsView channels) {
  std::visit([&](auto& p) { p.analyze(channels); }, impl_);
}

std::optional<std::int32_t> ClippingPredictor::estimate_clipped_level_step(
    std::size_t channel, std::int32_t level, std::int32_t default_step, std::int32_t min_level,
    std::int32_t max_level) const {
  return std::visit(
      [&](const auto& p) {
        return p.estimate_clipped_level_step(channel, level, default_step, min_level, max_level);
      },
      impl_);
}

std::optional<ClippingPredictor> create_clipping_predictor(std::size_t num_channels,
                                                           const ClippingPredictorConfig& config) {
  if (!config.enabled) return std::nullopt;
  switch (config.mode) {
    case ClippingPredictorMode::clipping_event_prediction:
      return ClippingPredictor(ClippingEventPredictor(
          num_channels, config.window_length, config.reference_window_length,
          config.reference_window_delay, config.clipping_threshold, config.crest_factor_margin));
    case ClippingPredictorMode::adaptive_step_clipping_peak_prediction:
      return ClippingPredictor(ClippingPeakPredictor(
          num_channels, config.window_length, config.reference_window_length,
          config.reference_window_delay, static_cast<std::int32_t>(config.clipping_threshold),
          /*adaptive_step_estimation=*/true));
    default:
      return ClippingPredictor(ClippingPeakPredictor(
          num_channels, config.window_length, config.reference_window_length,
          config.reference_window_delay, static_cast<std::int32_t>(config.clipping_threshold),
          /*adaptive_step_estimation=*/false));
  }
}

}  // namespace tambrel_agc2::clipping_predictor
