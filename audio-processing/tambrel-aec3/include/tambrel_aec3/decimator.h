// Decimator: anti-aliasing, optional noise-reduction high-pass and down-sampling of one
// 64-sample block for delay estimation.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "tambrel_common_audio/cascaded_biquad_filter.h"

namespace tambrel_aec3::decimator {

// Filter state carries over between blocks. A plain single-threaded value; nothing
// allocates after construction.
class Decimator {
 public:
  explicit Decimator(std::size_t decimation_factor);
  // `out` holds 64 / factor samples: every factor-th filtered sample from the first.
  void decimate(std::span<const float> in, std::span<float> out);

 private:
  std::size_t factor_;
  // The anti-aliasing sections followed by the noise-reduction section, if any: one
  // cascade, so that its sections run side by side.
  tambrel_common_audio::CascadedBiQuadFilter filter_;
  std::array<float, 64> scratch_{};
};

}  // namespace tambrel_aec3::decimator
