// FeaturesExtractor: the detector's per-frame feature vector from 10 ms at 24 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tambrel_agc2/rnn_vad/common.h"
#include "tambrel_agc2/rnn_vad/pitch_search.h"
#include "tambrel_agc2/rnn_vad/spectral_features.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::rnn_vad {

// Keeps a 36 ms pitch buffer, the pitch history and the cepstral history; none of them
// is ever reset. Allocates only at construction; single-threaded.
class FeaturesExtractor {
 public:
  explicit FeaturesExtractor(tambrel_simd::SimdBackend backend);

  // Takes one frame of 240 samples (other sizes stop the program) and returns whether it
  // is silent. Feature 40 (pitch) is written on every frame; the others only for a frame
  // that is not silent.
  [[nodiscard]] bool check_silence_compute_features(std::span<const float> frame,
                                                    std::span<float, kFeatureVectorSize> features);

  [[nodiscard]] std::int32_t last_pitch_period_48k_hz() const { return pitch_period_48k_hz_; }
  [[nodiscard]] std::span<const float, kBufSize24kHz> pitch_buffer() const { return pitch_buffer_; }
  [[nodiscard]] std::span<const float, kBufSize24kHz> lp_residual() const { return residual_; }

 private:
  std::array<float, kBufSize24kHz> pitch_buffer_{};
  std::array<float, kBufSize24kHz> residual_{};
  PitchEstimator pitch_estimator_;
  SpectralFeaturesExtractor spectral_;
  SpectralFeatures spectral_features_;
  std::int32_t pitch_period_48k_hz_ = 0;
};

}  // namespace tambrel_agc2::rnn_vad
