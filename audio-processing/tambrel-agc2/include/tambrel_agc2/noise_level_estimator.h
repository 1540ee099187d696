// Noise floor: the minimum frame energy over 5-second periods.
#pragma once

#include "tambrel_agc2/agc2_common.h"

namespace tambrel_agc2::noise_level_estimator {

// A plain single-threaded value; no allocation. Re-initialises itself when the frame
// length changes.
class NoiseLevelEstimator {
 public:
  NoiseLevelEstimator() = default;

  // Noise level in dBFS after one frame (at least one channel; channel 0 gives the
  // frame length). Frames at or below the minimum energy leave the estimate as it is.
  [[nodiscard]] float analyze(ConstChannelsView channels);
  [[nodiscard]] float analyze(ChannelsView channels);

  [[nodiscard]] float noise_energy() const { return noise_energy_; }
  [[nodiscard]] float min_noise_energy() const { return min_noise_energy_; }

 private:
  template <class Channels>
  float analyze_frame(Channels channels);
  void initialize(int sample_rate_hz);

  int sample_rate_hz_ = 48000;
  float min_noise_energy_ = 1920.0f;
  float preliminary_noise_energy_ = 1920.0f;
  float noise_energy_ = 1920.0f;
  int counter_ = 500;
  bool first_period_ = true;
  bool preliminary_noise_energy_set_ = false;
};

}  // namespace tambrel_agc2::noise_level_estimator
