// The limiter's gain as a function of the envelope level: a piecewise-linear
// approximation of a soft-knee curve in 32 segments.
#pragma once

#include <array>
#include <cstddef>

namespace tambrel_agc2::interpolated_gain_curve {

// Read-only tables; constant-time lookup. Safe to share between threads.
class InterpolatedGainCurve {
 public:
  static constexpr std::size_t kKnots = 32;
  // At or below this level the gain is 1 (−0.75 dBFS).
  static constexpr float kIdentityLimit = 30057.296875f;
  // At or above this level the gain maps the level onto full scale (+1 dBFS).
  static constexpr float kSaturationLimit = 36766.30078125f;

  // The gain for a level on the 16-bit scale: 1 up to the identity limit, 32768 / level
  // from the saturation limit, the segment through the level in between (a level on a
  // knot uses the segment that ends there).
  [[nodiscard]] float look_up_gain_to_apply(float level) const;

  [[nodiscard]] static const std::array<float, kKnots>& knots();
};

}  // namespace tambrel_agc2::interpolated_gain_curve
