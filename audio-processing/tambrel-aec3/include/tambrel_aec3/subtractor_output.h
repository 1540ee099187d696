// SubtractorOutput: one capture channel's result of the linear echo canceller for one
// block: both echo predictions, both errors, their spectra and energies.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3 {

// A plain value, rebuilt every block.
struct SubtractorOutput {
  std::array<float, kBlockSize> s_refined{};
  std::array<float, kBlockSize> s_coarse{};
  std::array<float, kBlockSize> e_refined{};
  std::array<float, kBlockSize> e_coarse{};
  FftData E_refined;
  PowerSpectrum E2_refined{};
  PowerSpectrum E2_coarse{};
  float s2_refined = 0.0f;
  float s2_coarse = 0.0f;
  float e2_refined = 0.0f;
  float e2_coarse = 0.0f;
  float y2 = 0.0f;
  float s_refined_max_abs = 0.0f;
  float s_coarse_max_abs = 0.0f;

  void reset() { *this = SubtractorOutput{}; }

  // The block energies and prediction peaks from the signals and the capture y.
  void compute_metrics(std::span<const float, kBlockSize> y) {
    const auto sum_sq = [](std::span<const float> v) {
      float s = 0.0f;
      for (const float x : v) s += x * x;
      return s;
    };
    const auto max_abs = [](std::span<const float> v) {
      float m = 0.0f;
      for (const float x : v) m = std::max(m, std::fabs(x));
      return m;
    };
    y2 = sum_sq(y);
    e2_refined = sum_sq(e_refined);
    e2_coarse = sum_sq(e_coarse);
    s2_refined = sum_sq(s_refined);
    s2_coarse = sum_sq(s_coarse);
    s_refined_max_abs = max_abs(s_refined);
    s_coarse_max_abs = max_abs(s_coarse);
  }
};

}  // namespace tambrel_aec3
