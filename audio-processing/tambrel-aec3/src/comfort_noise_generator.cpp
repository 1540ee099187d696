// Comfort noise: a noise power tracker that falls fast and rises slowly, and noise
// spectra with phases from a linear congruential generator.
#include "tambrel_aec3/comfort_noise_generator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tambrel_aec3::comfort_noise_generator {

namespace {

// √2·sin(2πj/32): unit-power sine and cosine pairs for 32 phases.
constexpr std::array<float, 32> kSqrt2Sin = [] {
  // Constant-evaluated: sin by its Taylor series on [−π, π] is exact to float here.
  std::array<float, 32> t{};
  for (std::size_t j = 0; j < 32; ++j) {
    double x = 2.0 * std::numbers::pi * static_cast<double>(j) / 32.0;
    if (x > std::numbers::pi) x -= 2.0 * std::numbers::pi;
    double term = x;
    double sum = x;
    for (int n = 1; n < 20; ++n) {
      term *= -x * x / static_cast<double>((2 * n) * (2 * n + 1));
      sum += term;
    }
    t[j] = static_cast<float>(std::numbers::sqrt2 * sum);
  }
  return t;
}();

// 20·log10(32768): dBFS to the 16-bit scale.
constexpr float kDbfsOffset = 90.30899f;
constexpr std::int32_t kStartTrackingBlocks = 51;
constexpr std::int32_t kInitialPhaseBlocks = 1000;

}  // namespace

ComfortNoiseGenerator::ComfortNoiseGenerator(tambrel_simd::SimdBackend backend,
                                             const EchoCanceller3Config& config,
                                             std::size_t num_capture_channels)
    : backend_(backend),
      smoothed_capture_power_(num_capture_channels, PowerSpectrum{}),
      noise_power_(num_capture_channels, PowerSpectrum{}),
      initial_noise_power_(num_capture_channels, PowerSpectrum{}),
      num_capture_channels_(num_capture_channels),
      noise_floor_(64.0f *
                   std::pow(10.0f, (config.comfort_noise.noise_floor_dbfs + kDbfsOffset) * 0.1f)) {
  for (auto& n : noise_power_) n.fill(1000000.0f);
}

void ComfortNoiseGenerator::compute(bool saturated_capture,
                                    std::span<const PowerSpectrum> capture_spectrum,
                                    std::span<FftData> comfort_noise,
                                    std::span<FftData> high_band_comfort_noise) {
  if (!saturated_capture) {
    const std::size_t channels = std::min(capture_spectrum.size(), num_capture_channels_);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      auto& s = smoothed_capture_power_[ch];
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        s[k] += 0.1f * (capture_spectrum[ch][k] - s[k]);
      }
    }
    if (noise_estimate_blocks_ >= kStartTrackingBlocks) {
      for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
          float n = noise_power_[ch][k];
          const float s = smoothed_capture_power_[ch][k];
          if (s < n) n = 0.9f * s + 0.1f * n;
          // About 0.2 dB per second of slow rise at 250 blocks per second.
          noise_power_[ch][k] = n * 1.0002f;
        }
      }
    }
    if (initial_noise_present_) {
      if (++noise_estimate_blocks_ >= kInitialPhaseBlocks) {
        initial_noise_present_ = false;
      } else {
        for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
          for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            float& i = initial_noise_power_[ch][k];
            const float n = noise_power_[ch][k];
            i = n > i ? i + 0.001f * (n - i) : n;
          }
        }
      }
    }
    for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
      for (float& n : noise_power_[ch]) n = std::max(n, noise_floor_);
      if (initial_noise_present_) {
        for (float& i : initial_noise_power_[ch]) i = std::max(i, noise_floor_);
      }
    }
  }

  // One set of phases for all channels: (i, i + 8) gives the sine and cosine of the
  // same phase.
  for (auto& index : phase_index_) {
    seed_ = (seed_ * 69069u + 1u) & 0x7fffffffu;
    index = static_cast<std::uint8_t>(seed_ >> 26);
  }

  const std::size_t channels =
      std::min({comfort_noise.size(), high_band_comfort_noise.size(), num_capture_channels_});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    amplitude_ = initial_noise_present_ ? initial_noise_power_[ch] : noise_power_[ch];
    tambrel_simd::elementwise_sqrt(backend_, amplitude_);
    float sum = 0.0f;
    for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) sum += amplitude_[k];
    const float level = sum / 33.0f;

    FftData& low = comfort_noise[ch];
    FftData& high = high_band_comfort_noise[ch];
    low.re[0] = low.re[kFftLengthBy2Plus1 - 1] = 0.0f;
    high.re[0] = high.re[kFftLengthBy2Plus1 - 1] = 0.0f;
    for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
      const std::size_t i = phase_index_[k - 1];
      const std::size_t j = (i + 8) % 32;
      low.re[k] = amplitude_[k] * kSqrt2Sin[i];
      low.im[k] = amplitude_[k] * kSqrt2Sin[j];
      high.re[k] = level * kSqrt2Sin[i];
      high.im[k] = level * kSqrt2Sin[j];
    }
  }
}

}  // namespace tambrel_aec3::comfort_noise_generator
