// Sub-frame gains from the envelope, interpolated per sample (with a power-law attack
// in the first sub-frame), then applied with saturation to the 16-bit range.
#include "tambrel_agc2/limiter.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace tambrel_agc2::limiter {
namespace {
using fixed_digital_level_estimator::kSubFramesInFrame;

// Exponent of the attack curve: the gain falls fast at first, then levels off.
constexpr float kAttackFirstSubframeInterpolationPower = 8.0f;
}  // namespace

Limiter::Limiter(int sample_rate_hz) : level_estimator_(sample_rate_hz) {}

void Limiter::process(ChannelsView channels) {
  base::check(!channels.empty(), "limiter: no channels");
  const std::size_t n = channels.front().size();
  base::check(n <= kMaxFrameSize, "limiter: frame longer than 480 samples");

  const auto envelope = level_estimator_.compute_level(channels);

  scaling_factors_[0] = last_scaling_factor_;
  for (std::size_t k = 0; k < kSubFramesInFrame; ++k) {
    scaling_factors_[k + 1] = gain_curve_.look_up_gain_to_apply(envelope[k]);
  }

  const std::size_t m = n / kSubFramesInFrame;
  std::size_t first_linear = 0;
  if (scaling_factors_[0] > scaling_factors_[1]) {
    // Attack: fall from the previous gain along (1 − j/m)^8 within the first sub-frame.
    const float from = scaling_factors_[0];
    const float to = scaling_factors_[1];
    for (std::size_t j = 0; j < m; ++j) {
      const float t = 1.0f - static_cast<float>(j) / static_cast<float>(m);
      per_sample_scaling_factors_[j] =
          to + (from - to) * std::pow(t, kAttackFirstSubframeInterpolationPower);
    }
    first_linear = 1;
  }
  for (std::size_t i = first_linear; i < kSubFramesInFrame; ++i) {
    const float step = (scaling_factors_[i + 1] - scaling_factors_[i]) / static_cast<float>(m);
    for (std::size_t j = 0; j < m; ++j) {
      per_sample_scaling_factors_[i * m + j] = scaling_factors_[i] + static_cast<float>(j) * step;
    }
  }
  // A frame whose length is not a multiple of 20 keeps the final gain on its tail
  // rather than a stale factor.
  for (std::size_t j = kSubFramesInFrame * m; j < n; ++j) {
    per_sample_scaling_factors_[j] = scaling_factors_[kSubFramesInFrame];
  }

  for (const auto& channel : channels) {
    const std::size_t count = std::min(n, channel.size());
    for (std::size_t j = 0; j < count; ++j) {
      float v = channel[j] * per_sample_scaling_factors_[j];
      v = v < -32768.0f ? -32768.0f : v;
      v = v > 32767.0f ? 32767.0f : v;
      channel[j] = v;
    }
  }
  last_scaling_factor_ = scaling_factors_[kSubFramesInFrame];
}

}  // namespace tambrel_agc2::limiter
