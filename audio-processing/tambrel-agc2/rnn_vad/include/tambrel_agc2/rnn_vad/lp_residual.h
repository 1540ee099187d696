// Linear prediction for the pitch search: order-5 LPC coefficients of a buffer and its
// LP residual.
#pragma once

#include <array>
#include <span>

#include "tambrel_agc2/rnn_vad/common.h"

namespace tambrel_agc2::rnn_vad {

// Order-5 inverse-filter coefficients of `x`: auto-correlation with a small noise floor,
// four Levinson-Durbin steps, lag windowing and a fixed 0.8 pre-emphasis. All zero when
// `x` has no energy.
[[nodiscard]] std::array<float, kNumLpcCoefficients> compute_and_post_process_lpc_coefficients(
    std::span<const float> x);

// y[i] = x[i] + Σ_k a[k]·x[i − 1 − k] over the available past samples; y has the
// length of x.
void compute_lp_residual(const std::array<float, kNumLpcCoefficients>& a,
                         std::span<const float> x, std::span<float> y);

}  // namespace tambrel_agc2::rnn_vad
