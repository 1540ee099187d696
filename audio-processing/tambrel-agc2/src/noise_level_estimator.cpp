// Minimum-statistics noise floor over periods of 500 frames.
#include "tambrel_agc2/noise_level_estimator.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace tambrel_agc2::noise_level_estimator {
namespace {
constexpr int kFramesPerPeriod = 500;  // 5 s

// Level of an energy per frame: mean square on the 16-bit scale in dBFS.
float energy_to_dbfs(float energy, int samples_per_channel) {
  const float x = energy / static_cast<float>(samples_per_channel);
  if (x <= 1.0f) return kMinLevelDbfs;
  return 10.0f * std::log10(x) - 90.30899810791016f;
}
}  // namespace

void NoiseLevelEstimator::initialize(int sample_rate_hz) {
  sample_rate_hz_ = sample_rate_hz;
  first_period_ = true;
  preliminary_noise_energy_set_ = false;
  // The energy of a frame whose RMS is 2 (about −84 dBFS).
  min_noise_energy_ = static_cast<float>(sample_rate_hz) * 2.0f * 2.0f / 100.0f;
  preliminary_noise_energy_ = min_noise_energy_;
  noise_energy_ = min_noise_energy_;
  counter_ = kFramesPerPeriod;
}

template <class Channels>
float NoiseLevelEstimator::analyze_frame(Channels channels) {
  base::check(!channels.empty(), "noise level estimator: no channels");
  const int samples_per_channel = static_cast<int>(channels.front().size());
  if (samples_per_channel * kFramesPerSecond != sample_rate_hz_) {
    initialize(samples_per_channel * kFramesPerSecond);
  }
  float frame_energy = 0.0f;
  for (const auto& channel : channels) {
    float energy = 0.0f;
    for (const float v : channel) energy += v * v;
    frame_energy = std::max(frame_energy, energy);
  }
  if (frame_energy <= min_noise_energy_) {
    // Silence or muted input says nothing about the noise.
    return energy_to_dbfs(noise_energy_, samples_per_channel);
  }
  if (preliminary_noise_energy_set_) {
    preliminary_noise_energy_ = std::min(preliminary_noise_energy_, frame_energy);
  } else {
    preliminary_noise_energy_ = frame_energy;
    preliminary_noise_energy_set_ = true;
  }
  if (counter_ == 0) {
    first_period_ = false;
    preliminary_noise_energy_set_ = false;
    // Rise slowly, fall at once.
    noise_energy_ = noise_energy_ < preliminary_noise_energy_
                        ? 0.5f * preliminary_noise_energy_ + 0.5f * noise_energy_
                        : preliminary_noise_energy_;
    counter_ = kFramesPerPeriod;
  } else if (first_period_) {
    noise_energy_ = preliminary_noise_energy_;
    --counter_;
  } else {
    noise_energy_ = std::min(noise_energy_, preliminary_noise_energy_);
    --counter_;
  }
  return energy_to_dbfs(noise_energy_, samples_per_channel);
}

float NoiseLevelEstimator::analyze(ConstChannelsView channels) { return analyze_frame(channels); }
float NoiseLevelEstimator::analyze(ChannelsView channels) { return analyze_frame(channels); }

}  // namespace tambrel_agc2::noise_level_estimator
