// FeaturePool: the per-frame features of played audio (RMS, magnitude spectrum, log mel
// energies, mel cepstral coefficients, three smoothed band energies).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "kivo_audio/analysis/fft.h"
#include "kivo_audio/analysis/mel.h"

namespace kivo_audio::feature_pool {

struct FeaturePoolConfig {
  std::size_t frame_size = 512;
  std::size_t n_mels = 40;
  std::size_t n_mfcc = 13;
  float sample_rate = 24000.0f;
};

struct AudioFeatures {
  std::vector<float> spectrum;             // frame_size / 2 + 1 magnitudes
  std::vector<float> log_mel;              // n_mels
  std::vector<float> mfcc;                 // n_mfcc
  std::array<float, 3> band_energies{};    // low (20-300 Hz), mid (300-2000), high (2000-8000)
  float rms = 0.0f;                        // of the raw frame
};

// RMS magnitude in three bands, smoothed from frame to frame.
class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer(std::size_t fft_size, float sample_rate, float smoothing = 0.3f)
      : fft_size_(fft_size), sample_rate_(sample_rate), smoothing_(smoothing) {}

  // The raw (unsmoothed) band values of `magnitudes`.
  [[nodiscard]] std::array<float, 3> band_energies(std::span<const float> magnitudes) const;
  // The band values mixed with the previous frame's (0.7 previous + 0.3 new; the first
  // frame is taken as it is); remembers the result.
  [[nodiscard]] std::array<float, 3> smoothed_band_energies(std::span<const float> magnitudes);
  // The bin of frequency f: fft_size * f / sample_rate rounded half away from zero,
  // at most fft_size / 2.
  [[nodiscard]] std::size_t bin(float f) const;

 private:
  std::optional<std::array<float, 3>> previous_;
  std::size_t fft_size_;
  float sample_rate_;
  float smoothing_;
};

// The unnormalised DCT-II rows: row i, column k = cos(i pi (k + 0.5) / n_mels).
class MfccExtractor {
 public:
  MfccExtractor(std::size_t n_mfcc, std::size_t n_mels);
  void extract_into(std::span<const float> log_mel, std::span<float> out) const;

 private:
  std::vector<std::vector<float>> rows_;
};

// Window, filters, DCT rows and the FFT plan are made at construction; `extract_into`
// into a reused AudioFeatures allocates nothing. One thread at a time.
class FeaturePool {
 public:
  // A frame_size the FFT cannot take is refused with an error, never a stop.
  [[nodiscard]] static base::Result<FeaturePool> create(const FeaturePoolConfig& config);

  // Errors: "frame size mismatch: expected <frame_size>, got <len>".
  [[nodiscard]] base::Result<AudioFeatures> extract(std::span<const float> frame);
  // The same into `out`, whose vectors are resized on first use only.
  [[nodiscard]] base::Status extract_into(std::span<const float> frame, AudioFeatures& out);

  [[nodiscard]] const FeaturePoolConfig& config() const { return config_; }
  [[nodiscard]] const dsp::mel::MelFilterBank& mel() const { return mel_; }
  [[nodiscard]] std::span<const float> window() const { return window_; }

 private:
  FeaturePool(const FeaturePoolConfig& config, dsp::fft::FftProcessor fft);

  FeaturePoolConfig config_;
  dsp::fft::FftProcessor fft_;
  dsp::mel::MelFilterBank mel_;
  std::vector<float> window_;
  MfccExtractor mfcc_;
  SpectrumAnalyzer spectrum_;
  std::vector<float> windowed_;
  std::vector<float> power_;
};

}  // namespace kivo_audio::feature_pool
