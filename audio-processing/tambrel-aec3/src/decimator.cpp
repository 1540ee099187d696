// Decimation filters for delay estimation.
#include "tambrel_aec3/decimator.h"

#include <array>
#include <vector>

#include "base/check.h"

namespace tambrel_aec3::decimator {
namespace {

using tambrel_common_audio::BiQuadCoefficients;

// Each set as {b0, b1, b2, a1, a2}.
constexpr std::array<BiQuadCoefficients, 3> kFactor4{{
    {0.018091988f, 0.0032096137f, 0.018091988f, -1.5183195f, 0.63316584f},
    {1.0f, -1.2455046f, 1.0f, -1.4978426f, 0.8535867f},
    {1.0f, -1.4221681f, 1.0f, -1.4979128f, 0.96957237f},
}};
constexpr BiQuadCoefficients kOtherFactors{0.10330478f, 0.0f, -0.10330478f, -1.520363f,
                                           0.79339045f};
constexpr BiQuadCoefficients kNoiseReduction{0.7570764f, -1.5141528f, 0.7570764f, -1.4542435f,
                                             0.57406193f};

// The anti-aliasing sections, then the noise-reduction section for factors other than 8.
std::vector<BiQuadCoefficients> sections_for(std::size_t factor) {
  std::vector<BiQuadCoefficients> sections =
      factor == 4 ? std::vector<BiQuadCoefficients>(kFactor4.begin(), kFactor4.end())
                  : std::vector<BiQuadCoefficients>(5, kOtherFactors);
  if (factor != 8) sections.push_back(kNoiseReduction);
  return sections;
}

}  // namespace

Decimator::Decimator(std::size_t decimation_factor)
    : factor_(decimation_factor), filter_(sections_for(decimation_factor)) {
  base::check(decimation_factor >= 1 && decimation_factor <= 64,
              "decimation factor must lie in 1..=64");
}

void Decimator::decimate(std::span<const float> in, std::span<float> out) {
  base::check(in.size() == scratch_.size() && out.size() * factor_ == in.size(),
              "decimator: bad block sizes");
  filter_.process(in, scratch_);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = scratch_[i * factor_];
}

}  // namespace tambrel_aec3::decimator
