// The limiter's peak envelope: 20 sub-frames per 10 ms frame, instant attack, slow
// decay, one sub-frame of look-ahead.
#pragma once

#include <array>
#include <cstddef>

#include "tambrel_agc2/agc2_common.h"

namespace tambrel_agc2::fixed_digital_level_estimator {

inline constexpr std::size_t kSubFramesInFrame = 20;

// A plain single-threaded value; no allocation.
class FixedDigitalLevelEstimator {
 public:
  explicit FixedDigitalLevelEstimator(int sample_rate_hz);

  // Envelope of one frame, one value per sub-frame; the filter state is the last value
  // afterwards. NaN samples are ignored. A channel shorter than 20 sub-frames stops
  // the program.
  [[nodiscard]] std::array<float, kSubFramesInFrame> compute_level(ConstChannelsView channels);
  [[nodiscard]] std::array<float, kSubFramesInFrame> compute_level(ChannelsView channels);

  // The envelope at the end of the last sub-frame (0 at creation).
  [[nodiscard]] float last_level() const { return filter_state_level_; }
  [[nodiscard]] int samples_in_sub_frame() const { return samples_in_sub_frame_; }

 private:
  template <class Channels>
  std::array<float, kSubFramesInFrame> compute(Channels channels);

  float filter_state_level_ = 0.0f;
  int samples_in_frame_;
  int samples_in_sub_frame_;
};

}  // namespace tambrel_agc2::fixed_digital_level_estimator
