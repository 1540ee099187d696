// The spectral part of the detector's feature vector.
#include "tambrel_agc2/rnn_vad/spectral_features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/check.h"

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_fft::packed_fft::FftType;

constexpr float kSilenceThreshold = 0.04f;

// Vorbis window over 480 samples (its first half), scaled by 1/480 so that the band
// energies come out on the scale the network was trained on.
std::array<float, kFrameSize10ms24kHz> make_half_window() {
  std::array<float, kFrameSize10ms24kHz> w{};
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const float s = std::sin(kHalfPi * (static_cast<float>(i) + 0.5f) /
                             static_cast<float>(kFrameSize10ms24kHz));
    w[i] = std::sin(kHalfPi * (s * s)) / static_cast<float>(kFrameSize20ms24kHz);
  }
  return w;
}

}  // namespace

SpectralFeaturesExtractor::SpectralFeaturesExtractor()
    : half_window_(make_half_window()),
      fft_(kFftSize20ms24kHz, FftType::Real),
      fft_input_(kFftSize20ms24kHz),
      reference_spectrum_(kFftSize20ms24kHz),
      lagged_spectrum_(kFftSize20ms24kHz) {}

void SpectralFeaturesExtractor::compute_windowed_forward_fft(std::span<const float> frame,
                                                             Output which) {
  base::check(frame.size() == kFrameSize20ms24kHz, "spectral features: frame must hold 480 samples");
  for (std::size_t i = 0; i < kFrameSize10ms24kHz; ++i) {
    const std::size_t j = kFrameSize20ms24kHz - 1 - i;
    fft_input_[i] = frame[i] * half_window_[i];
    fft_input_[j] = frame[j] * half_window_[i];
  }
  std::vector<float>& out = which == Output::reference ? reference_spectrum_ : lagged_spectrum_;
  fft_.forward(fft_input_, out, true);
  out[1] = 0.0f;  // Nyquist
}

bool SpectralFeaturesExtractor::check_silence_compute_features(std::span<const float> reference,
                                                               std::span<const float> lagged,
                                                               SpectralFeatures& out) {
  compute_windowed_forward_fft(reference, Output::reference);
  correlator_.compute_auto_correlation(reference_spectrum_, reference_energy_);
  float total = 0.0f;
  for (const float e : reference_energy_) total += e;
  if (total < kSilenceThreshold) return true;

  compute_windowed_forward_fft(lagged, Output::lagged);
  correlator_.compute_auto_correlation(lagged_spectrum_, lagged_energy_);

  compute_log_spectrum(reference_energy_, log_spectrum_);
  compute_dct(log_spectrum_, cepstrum_);
  cepstrum_[0] += -12.0f;
  cepstrum_[1] += -4.0f;

  cepstra_.push(cepstrum_);
  std::array<float, kCepstralHistorySize - 1> distances{};
  for (std::size_t d = 1; d < kCepstralHistorySize; ++d) {
    const auto past = cepstra_.get(d);
    float sum = 0.0f;
    for (std::size_t k = 0; k < kNumBands; ++k) {
      const float diff = cepstrum_[k] - past[k];
      sum += diff * diff;
    }
    distances[d - 1] = sum;
  }
  distances_.push(distances);

  const auto p1 = cepstra_.get(1);
  const auto p2 = cepstra_.get(2);
  for (std::size_t k = 0; k < kNumLowerBands; ++k) {
    const float c = cepstrum_[k];
    out.average[k] = (c + p1[k]) + p2[k];
    out.first_derivative[k] = c - p2[k];
    out.second_derivative[k] = p2[k] + (c - 2.0f * p1[k]);
  }
  std::copy(cepstrum_.begin() + kNumLowerBands, cepstrum_.end(),
            out.higher_bands_cepstrum.begin());

  correlator_.compute_cross_correlation(reference_spectrum_, lagged_spectrum_, cross_correlation_);
  for (std::size_t b = 0; b < kOpusBands24kHz; ++b) {
    cross_correlation_[b] /= std::sqrt(0.001f + reference_energy_[b] * lagged_energy_[b]);
  }
  compute_dct(cross_correlation_, out.bands_cross_correlation);
  out.bands_cross_correlation[0] += -1.3f;
  out.bands_cross_correlation[1] += -0.9f;

  out.variability = compute_variability();
  return false;
}

float SpectralFeaturesExtractor::compute_variability() const {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kCepstralHistorySize; ++i) {
    float smallest = std::numeric_limits<float>::max();
    for (std::size_t j = 0; j < kCepstralHistorySize; ++j) {
      if (i != j) smallest = std::min(smallest, distances_.get(i, j));
    }
    sum += smallest;
  }
  return sum * 0.125f - 2.1f;
}

}  // namespace tambrel_agc2::rnn_vad
