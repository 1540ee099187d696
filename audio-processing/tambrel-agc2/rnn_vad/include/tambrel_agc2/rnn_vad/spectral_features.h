// SpectralFeaturesExtractor: silence detection and the spectral part of the feature
// vector (cepstrum, its temporal statistics, pitch correlation, variability).
#pragma once

#include <array>
#include <span>
#include <vector>

#include "tambrel_agc2/rnn_vad/common.h"
#include "tambrel_agc2/rnn_vad/spectral_features_internal.h"
#include "tambrel_fft/packed_fft.h"

namespace tambrel_agc2::rnn_vad {

// The features this extractor writes; the pitch period is added by FeaturesExtractor.
struct SpectralFeatures {
  std::array<float, kNumBands - kNumLowerBands> higher_bands_cepstrum{};  // coefficients 6..21
  std::array<float, kNumLowerBands> average{};        // sum over three frames
  std::array<float, kNumLowerBands> first_derivative{};
  std::array<float, kNumLowerBands> second_derivative{};
  std::array<float, kNumLowerBands> bands_cross_correlation{};
  float variability = 0.0f;
};

// Keeps the cepstral history and distance matrix from frame to frame (never reset).
// Allocates only at construction; single-threaded.
class SpectralFeaturesExtractor {
 public:
  enum class Output { reference, lagged };

  SpectralFeaturesExtractor();

  // True (and nothing updated) when the reference frame's band energies sum below
  // 0.04; otherwise fills `out` and returns false. Both frames hold 480 samples.
  [[nodiscard]] bool check_silence_compute_features(std::span<const float> reference,
                                                    std::span<const float> lagged,
                                                    SpectralFeatures& out);

  // Windowed forward FFT of a 480-sample frame into one of the two spectra (canonical
  // order, Nyquist zeroed).
  void compute_windowed_forward_fft(std::span<const float> frame, Output which);

  [[nodiscard]] std::span<const float> spectrum(Output which) const {
    return which == Output::reference ? reference_spectrum_ : lagged_spectrum_;
  }
  [[nodiscard]] std::span<const float, kFrameSize10ms24kHz> half_window() const {
    return half_window_;
  }

 private:
  float compute_variability() const;

  std::array<float, kFrameSize10ms24kHz> half_window_{};
  tambrel_fft::packed_fft::PackedFft fft_;
  std::vector<float> fft_input_;
  std::vector<float> reference_spectrum_;
  std::vector<float> lagged_spectrum_;
  SpectralCorrelator correlator_;
  std::array<float, kOpusBands24kHz> reference_energy_{};
  std::array<float, kOpusBands24kHz> lagged_energy_{};
  std::array<float, kOpusBands24kHz> cross_correlation_{};
  std::array<float, kNumBands> log_spectrum_{};
  std::array<float, kNumBands> cepstrum_{};
  RingBuffer<kNumBands, kCepstralHistorySize> cepstra_;
  SymmetricMatrixBuffer<kCepstralHistorySize> distances_;
};

}  // namespace tambrel_agc2::rnn_vad
