// The steps of the pitch search: coarse 12 kHz candidates, sliding energies, the 24 kHz
// refinement and the extended search for a stronger sub-multiple period.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::rnn_vad {

// A pitch period at 48 kHz and its strength (normalised correlation).
struct PitchInfo {
  std::int32_t period = 0;
  float strength = 0.0f;
};

// The two strongest inverted lags at 12 kHz; best first.
struct CandidatePitchPeriods {
  std::int32_t best = 0;
  std::int32_t second_best = 1;
};

// Strongest two of the 147 auto-correlation lags, each normalised by the energy of its
// lagged segment.
[[nodiscard]] CandidatePitchPeriods compute_pitch_period_12k_hz(tambrel_simd::SimdBackend backend,
                                                                std::span<const float> buffer_12k,
                                                                std::span<const float> ac_12k);

// e[L] = energy of the 480 samples from L (at least 1 for L > 0), L = 0..384.
void compute_sliding_frame_square_energies_24k_hz(tambrel_simd::SimdBackend backend,
                                                  std::span<const float> buffer,
                                                  std::span<float> energies);

// ac[L] = Σ b[384 + i]·b[L + i] for L in [first, last]; zeroes the lags just outside.
void compute_auto_correlation_range(tambrel_simd::SimdBackend backend,
                                    std::span<const float> buffer, std::size_t first,
                                    std::size_t last, std::span<float> ac);

// Inverted lag at 48 kHz refined around the 12 kHz candidates with pseudo-interpolation.
[[nodiscard]] std::int32_t compute_pitch_period_48k_hz(tambrel_simd::SimdBackend backend,
                                                       std::span<const float> buffer,
                                                       std::span<const float> energies,
                                                       CandidatePitchPeriods candidates);

// The final period (at least 60) and strength, preferring a sub-multiple of the initial
// period when its correlation beats a threshold biased towards the last pitch.
[[nodiscard]] PitchInfo compute_extended_pitch_period_48k_hz(tambrel_simd::SimdBackend backend,
                                                             std::span<const float> buffer,
                                                             std::span<const float> energies,
                                                             std::int32_t initial_period_48k_hz,
                                                             PitchInfo last_pitch);

}  // namespace tambrel_agc2::rnn_vad
