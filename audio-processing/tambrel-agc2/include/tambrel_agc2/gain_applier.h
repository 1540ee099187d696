// Applies a linear gain to every channel of a frame, ramping per sample when the gain
// changed since the last frame.
#pragma once

#include "tambrel_agc2/agc2_common.h"

namespace tambrel_agc2::gain_applier {

// A plain single-threaded value; apply_gain works in place and never allocates. A
// constant gain within 2^−15 of 1 leaves the samples untouched.
class GainApplier {
 public:
  GainApplier(bool hard_clip_samples, float initial_gain_factor);

  // Scales the first channel's length of samples of every channel: by a ramp from the
  // previous factor towards the current one when they differ (the last sample gets
  // previous + (n − 1)/n of the change), else by the constant factor. With hard
  // clipping the results are then clamped to [−32768, 32767].
  void apply_gain(ChannelsView channels);

  // The factor to reach at the end of the next frame.
  void set_gain_factor(float gain_factor) { current_gain_factor_ = gain_factor; }
  [[nodiscard]] float gain_factor() const { return current_gain_factor_; }

 private:
  float last_gain_factor_;
  float current_gain_factor_;
  int samples_per_channel_ = -1;
  float inverse_samples_per_channel_ = -1.0f;
  bool hard_clip_samples_;
};

}  // namespace tambrel_agc2::gain_applier
