// PitchEstimator: the pitch period of the LP residual of the feature extractor's buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tambrel_agc2/rnn_vad/auto_correlation.h"
#include "tambrel_agc2/rnn_vad/common.h"
#include "tambrel_agc2/rnn_vad/pitch_search_internal.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::rnn_vad {

// Keeps the last pitch between frames; every other buffer is recomputed per call.
// Allocates only at construction; single-threaded.
class PitchEstimator {
 public:
  explicit PitchEstimator(tambrel_simd::SimdBackend backend);

  // Pitch period at 48 kHz (60..767) of the 864-sample residual buffer; other sizes stop
  // the program.
  [[nodiscard]] std::int32_t estimate(std::span<const float> residual);

  [[nodiscard]] PitchInfo last_pitch() const { return last_pitch_; }

 private:
  tambrel_simd::SimdBackend backend_;
  PitchInfo last_pitch_;
  AutoCorrelationCalculator auto_correlation_;
  std::array<float, kMaxPitch24kHz + 1> energies_{};
  std::array<float, kBufSize12kHz> buffer_12k_{};
  std::array<float, kNumLags12kHz> ac_12k_{};
};

}  // namespace tambrel_agc2::rnn_vad
