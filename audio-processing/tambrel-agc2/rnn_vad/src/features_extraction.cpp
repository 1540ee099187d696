// The detector's per-frame feature extraction.
#include "tambrel_agc2/rnn_vad/features_extraction.h"

#include <algorithm>

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/lp_residual.h"

namespace tambrel_agc2::rnn_vad {

FeaturesExtractor::FeaturesExtractor(tambrel_simd::SimdBackend backend)
    : pitch_estimator_(backend) {}

bool FeaturesExtractor::check_silence_compute_features(
    std::span<const float> frame, std::span<float, kFeatureVectorSize> features) {
  base::check(frame.size() == kFrameSize10ms24kHz, "features: frame must hold 240 samples");
  std::copy(pitch_buffer_.begin() + kFrameSize10ms24kHz, pitch_buffer_.end(),
            pitch_buffer_.begin());
  std::copy(frame.begin(), frame.end(), pitch_buffer_.end() - kFrameSize10ms24kHz);

  const auto lpc = compute_and_post_process_lpc_coefficients(pitch_buffer_);
  compute_lp_residual(lpc, pitch_buffer_, residual_);
  pitch_period_48k_hz_ = pitch_estimator_.estimate(residual_);
  features[40] = 0.01f * static_cast<float>(pitch_period_48k_hz_ - 300);

  const std::span<const float> buffer(pitch_buffer_);
  const auto reference = buffer.subspan(kMaxPitch24kHz, kFrameSize20ms24kHz);
  const auto lagged = buffer.subspan(
      kMaxPitch24kHz - static_cast<std::size_t>(pitch_period_48k_hz_ / 2), kFrameSize20ms24kHz);
  if (spectral_.check_silence_compute_features(reference, lagged, spectral_features_)) return true;

  const SpectralFeatures& s = spectral_features_;
  for (std::size_t k = 0; k < kNumLowerBands; ++k) {
    features[k] = s.average[k];
    features[22 + k] = s.first_derivative[k];
    features[28 + k] = s.second_derivative[k];
    features[34 + k] = s.bands_cross_correlation[k];
  }
  std::copy(s.higher_bands_cepstrum.begin(), s.higher_bands_cepstrum.end(),
            features.begin() + kNumLowerBands);
  features[41] = s.variability;
  return false;
}

}  // namespace tambrel_agc2::rnn_vad
