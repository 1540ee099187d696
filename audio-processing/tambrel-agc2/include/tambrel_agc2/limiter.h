// The last stage of gain controller 2: keeps every sample of a 10 ms frame inside the
// 16-bit range with a smooth, level-dependent gain instead of hard clipping.
#pragma once

#include <array>
#include <cstddef>

#include "tambrel_agc2/agc2_common.h"
#include "tambrel_agc2/fixed_digital_level_estimator.h"
#include "tambrel_agc2/interpolated_gain_curve.h"

namespace tambrel_agc2::limiter {

// Frames of up to 480 samples per channel (10 ms at 48 kHz). Envelope state and the
// last gain carry over from frame to frame. A plain single-threaded value; process
// never allocates. A longer frame, or one shorter than its 20 sub-frames, stops the
// program.
class Limiter {
 public:
  static constexpr std::size_t kMaxFrameSize = 480;

  explicit Limiter(int sample_rate_hz);

  // Limits one frame in place: every output sample that is a number lies in
  // [−32768, 32767] (a NaN stays NaN).
  void process(ChannelsView channels);

  // The envelope at the end of the last frame (read by the adaptive gain).
  [[nodiscard]] float last_level() const { return level_estimator_.last_level(); }

  // The per-sample gains of the last frame (for inspection).
  [[nodiscard]] const std::array<float, kMaxFrameSize>& per_sample_scaling_factors() const {
    return per_sample_scaling_factors_;
  }

 private:
  interpolated_gain_curve::InterpolatedGainCurve gain_curve_;
  fixed_digital_level_estimator::FixedDigitalLevelEstimator level_estimator_;
  std::array<float, kMaxFrameSize> per_sample_scaling_factors_{};
  std::array<float, fixed_digital_level_estimator::kSubFramesInFrame + 1> scaling_factors_{};
  float last_scaling_factor_ = 1.0f;
};

}  // namespace tambrel_agc2::limiter
