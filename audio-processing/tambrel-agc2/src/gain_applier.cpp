// Constant or ramped gain over one frame, with optional saturation.
#include "tambrel_agc2/gain_applier.h"

namespace tambrel_agc2::gain_applier {
namespace {
// 1 ∓ 2^−15: closer to 1 than this the gain is inaudible on the 16-bit scale.
constexpr float kGainFactorLow = 0.999969482421875f;
constexpr float kGainFactorHigh = 1.000030517578125f;

bool is_unity(float gain) { return gain >= kGainFactorLow && gain <= kGainFactorHigh; }
}  // namespace

GainApplier::GainApplier(bool hard_clip_samples, float initial_gain_factor)
    : last_gain_factor_(initial_gain_factor),
      current_gain_factor_(initial_gain_factor),
      hard_clip_samples_(hard_clip_samples) {}

void GainApplier::apply_gain(ChannelsView channels) {
  const int n = channels.empty() ? 0 : static_cast<int>(channels.front().size());
  if (n != samples_per_channel_) {
    samples_per_channel_ = n;
    inverse_samples_per_channel_ = 1.0f / static_cast<float>(n);
  }
  const auto count = static_cast<std::size_t>(n);
  if (last_gain_factor_ == current_gain_factor_) {
    if (!is_unity(current_gain_factor_)) {
      for (const auto& channel : channels) {
        for (std::size_t i = 0; i < count && i < channel.size(); ++i) {
          channel[i] *= current_gain_factor_;
        }
      }
    }
  } else {
    const float increment =
        inverse_samples_per_channel_ * (current_gain_factor_ - last_gain_factor_);
    for (const auto& channel : channels) {
      float g = last_gain_factor_;
      for (std::size_t i = 0; i < count && i < channel.size(); ++i) {
        channel[i] = g * channel[i];
        g += increment;
      }
    }
  }
  last_gain_factor_ = current_gain_factor_;
  if (hard_clip_samples_) {
    for (const auto& channel : channels) {
      for (std::size_t i = 0; i < count && i < channel.size(); ++i) {
        float v = channel[i];
        v = v < -32768.0f ? -32768.0f : v;
        v = v > 32767.0f ? 32767.0f : v;
        channel[i] = v;
      }
    }
  }
}

}  // namespace tambrel_agc2::gain_applier
