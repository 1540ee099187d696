// The pitch estimator: coarse search at 12 kHz, refinement at 24 kHz, extended search.
#include "tambrel_agc2/rnn_vad/pitch_search.h"

#include "base/check.h"

namespace tambrel_agc2::rnn_vad {

PitchEstimator::PitchEstimator(tambrel_simd::SimdBackend backend) : backend_(backend) {}

std::int32_t PitchEstimator::estimate(std::span<const float> residual) {
  base::check(residual.size() == kBufSize24kHz, "pitch estimator: buffer must hold 864 samples");
  for (std::size_t i = 0; i < kBufSize12kHz; ++i) buffer_12k_[i] = residual[2 * i];
  auto_correlation_.compute_on_pitch_buffer(buffer_12k_, ac_12k_);
  const CandidatePitchPeriods candidates =
      compute_pitch_period_12k_hz(backend_, buffer_12k_, ac_12k_);
  compute_sliding_frame_square_energies_24k_hz(backend_, residual, energies_);
  const std::int32_t inverted_lag =
      compute_pitch_period_48k_hz(backend_, residual, energies_, candidates);
  const std::int32_t initial_period = 2 * static_cast<std::int32_t>(kMaxPitch24kHz) - inverted_lag;
  last_pitch_ =
      compute_extended_pitch_period_48k_hz(backend_, residual, energies_, initial_period, last_pitch_);
  return last_pitch_.period;
}

}  // namespace tambrel_agc2::rnn_vad
