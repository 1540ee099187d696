// Peak envelope per sub-frame with look-ahead and a first-order decay.
#include "tambrel_agc2/fixed_digital_level_estimator.h"

#include <cmath>

#include "base/check.h"

namespace tambrel_agc2::fixed_digital_level_estimator {
namespace {
// Decay per sub-frame (0.5 ms) and its complement, each stored as its own float so the
// pair need not sum to exactly 1.
constexpr float kDecayFilterConstant = 0.9971259236335754f;
constexpr float kDecayFilterComplement = 0.0028740763664245605f;
}  // namespace

FixedDigitalLevelEstimator::FixedDigitalLevelEstimator(int sample_rate_hz)
    : samples_in_frame_(sample_rate_hz / kFramesPerSecond),
      samples_in_sub_frame_(samples_in_frame_ / static_cast<int>(kSubFramesInFrame)) {}

template <class Channels>
std::array<float, kSubFramesInFrame> FixedDigitalLevelEstimator::compute(Channels channels) {
  std::array<float, kSubFramesInFrame> envelope{};
  const auto length = static_cast<std::size_t>(samples_in_sub_frame_);
  for (const auto& channel : channels) {
    base::check(channel.size() >= length * kSubFramesInFrame,
                "fixed digital level estimator: channel shorter than a frame");
    for (std::size_t k = 0; k < kSubFramesInFrame; ++k) {
      float peak = envelope[k];
      for (std::size_t i = k * length; i < (k + 1) * length; ++i) {
        const float v = std::fabs(channel[i]);
        if (v > peak) peak = v;  // NaN never wins
      }
      envelope[k] = peak;
    }
  }
  // Look one sub-frame ahead so that a rise is met a sub-frame early.
  for (std::size_t k = 0; k + 1 < kSubFramesInFrame; ++k) {
    if (envelope[k] < envelope[k + 1]) envelope[k] = envelope[k + 1];
  }
  for (std::size_t k = 0; k < kSubFramesInFrame; ++k) {
    const float s = filter_state_level_;
    if (!(envelope[k] > s)) {
      envelope[k] = envelope[k] * kDecayFilterComplement + s * kDecayFilterConstant;
    }
    filter_state_level_ = envelope[k];
  }
  return envelope;
}

std::array<float, kSubFramesInFrame> FixedDigitalLevelEstimator::compute_level(
    ConstChannelsView channels) {
  return compute(channels);
}

std::array<float, kSubFramesInFrame> FixedDigitalLevelEstimator::compute_level(
    ChannelsView channels) {
  return compute(channels);
}

}  // namespace tambrel_agc2::fixed_digital_level_estimator
