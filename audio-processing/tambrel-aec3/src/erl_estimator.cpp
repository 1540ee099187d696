// The time-domain echo return loss.
#include "tambrel_aec3/erl_estimator.h"

#include <algorithm>
#include <numeric>

namespace tambrel_aec3::erl_estimator {
namespace {

constexpr float kX2Threshold = 2860979456.0f;

}  // namespace

void ErlEstimator::update(std::span<const bool> converged_filters,
                          std::span<const PowerSpectrum> render_spectra,
                          std::span<const PowerSpectrum> capture_spectra) {
  ++blocks_since_reset_;
  const bool any_converged =
      std::any_of(converged_filters.begin(), converged_filters.end(), [](bool c) { return c; });
  if (!any_converged || blocks_since_reset_ < startup_phase_length_blocks_) return;

  PowerSpectrum y2_max{};
  if (capture_spectra.size() == 1) {
    y2_max = capture_spectra[0];
  } else {
    for (std::size_t ch = 0; ch < capture_spectra.size() && ch < converged_filters.size(); ++ch) {
      if (!converged_filters[ch]) continue;
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        y2_max[k] = std::max(y2_max[k], capture_spectra[ch][k]);
      }
    }
  }
  PowerSpectrum x2_max{};
  for (const auto& x2 : render_spectra) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2_max[k] = std::max(x2_max[k], x2[k]);
  }

  const float x2_sum = std::accumulate(x2_max.begin(), x2_max.end(), 0.0f);
  if (x2_sum > kX2Threshold) {
    const float new_erl = std::accumulate(y2_max.begin(), y2_max.end(), 0.0f) / x2_sum;
    if (new_erl < erl_time_domain_) {
      hold_counter_time_domain_ = 1000;
      erl_time_domain_ =
          std::max(erl_time_domain_ + 0.1f * (new_erl - erl_time_domain_), 0.01f);
    }
  }
  if (--hold_counter_time_domain_ <= 0) {
    erl_time_domain_ = std::min(2.0f * erl_time_domain_, 1000.0f);
  }
}

}  // namespace tambrel_aec3::erl_estimator
