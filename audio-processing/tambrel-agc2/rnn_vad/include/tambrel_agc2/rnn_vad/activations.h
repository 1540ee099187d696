// The approximated activations of the detector's network: a table-driven tanh and
// the sigmoid built on it.
#pragma once

namespace tambrel_agc2::rnn_vad {

// tanh from a 201-entry table at steps of 1/25 with a first-order correction; 1 at or
// above 8 (and for NaN), -1 at or below -8.
[[nodiscard]] float tansig_approximated(float x);

// 0.5 + 0.5 * tansig_approximated(0.5 * x): 1 at or above 16, 0 at or below -16.
[[nodiscard]] float sigmoid_approximated(float x);

}  // namespace tambrel_agc2::rnn_vad
