// FeaturePool: Hamming-windowed FFT, mel filters, DCT and band energies per frame.
#include "kivo_audio/analysis/feature_pool.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "base/check.h"

namespace kivo_audio::feature_pool {

std::size_t SpectrumAnalyzer::bin(float f) const {
  const float position = static_cast<float>(fft_size_) * f / sample_rate_;
  const float rounded = std::round(position);  // halves away from zero
  const std::size_t index = rounded > 0.0f ? static_cast<std::size_t>(rounded) : 0;
  return std::min(index, fft_size_ / 2);
}

std::array<float, 3> SpectrumAnalyzer::band_energies(std::span<const float> magnitudes) const {
  constexpr std::array<std::pair<float, float>, 3> kBands{
      {{20.0f, 300.0f}, {300.0f, 2000.0f}, {2000.0f, 8000.0f}}};
  std::array<float, 3> out{};
  for (std::size_t b = 0; b < kBands.size(); ++b) {
    const std::size_t start = bin(kBands[b].first);
    const std::size_t end = std::min(bin(kBands[b].second), magnitudes.size());
    if (start >= end) continue;
    float sum = 0.0f;
    for (std::size_t k = start; k < end; ++k) sum += magnitudes[k] * magnitudes[k];
    out[b] = std::sqrt(sum / static_cast<float>(end - start));
  }
  return out;
}

std::array<float, 3> SpectrumAnalyzer::smoothed_band_energies(std::span<const float> magnitudes) {
  std::array<float, 3> bands = band_energies(magnitudes);
  if (previous_) {
    for (std::size_t b = 0; b < bands.size(); ++b) {
      bands[b] = (1.0f - smoothing_) * (*previous_)[b] + smoothing_ * bands[b];
    }
  }
  previous_ = bands;
  return bands;
}

MfccExtractor::MfccExtractor(std::size_t n_mfcc, std::size_t n_mels) : rows_(n_mfcc) {
  const float pi = std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < n_mfcc; ++i) {
    rows_[i].resize(n_mels);
    for (std::size_t k = 0; k < n_mels; ++k) {
      rows_[i][k] = std::cos(static_cast<float>(i) * pi * (static_cast<float>(k) + 0.5f) /
                             static_cast<float>(n_mels));
    }
  }
}

void MfccExtractor::extract_into(std::span<const float> log_mel, std::span<float> out) const {
  for (std::size_t i = 0; i < rows_.size() && i < out.size(); ++i) {
    const std::size_t count = std::min(rows_[i].size(), log_mel.size());
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) sum += rows_[i][k] * log_mel[k];
    out[i] = sum;
  }
}

base::Result<FeaturePool> FeaturePool::create(const FeaturePoolConfig& config) {
  auto fft = dsp::fft::FftProcessor::create(config.frame_size);
  if (!fft) return base::fail("create feature pool", fft.error());
  return FeaturePool(config, std::move(*fft));
}

FeaturePool::FeaturePool(const FeaturePoolConfig& config, dsp::fft::FftProcessor fft)
    : config_(config),
      fft_(std::move(fft)),
      mel_(config.n_mels, config.frame_size, config.sample_rate, 0.0f, config.sample_rate / 2.0f),
      window_(config.frame_size),
      mfcc_(config.n_mfcc, config.n_mels),
      spectrum_(config.frame_size, config.sample_rate),
      windowed_(config.frame_size, 0.0f),
      power_(config.frame_size / 2 + 1, 0.0f) {
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  const float last = static_cast<float>(config.frame_size - 1);
  for (std::size_t i = 0; i < config.frame_size; ++i) {
    window_[i] = 0.54f - 0.46f * std::cos(two_pi * static_cast<float>(i) / last);
  }
}

base::Status FeaturePool::extract_into(std::span<const float> frame, AudioFeatures& out) {
  const std::size_t n = config_.frame_size;
  if (frame.size() != n) {
    return std::unexpected("frame size mismatch: expected " + std::to_string(n) + ", got " +
                           std::to_string(frame.size()));
  }
  float sum_squares = 0.0f;
  for (const float x : frame) sum_squares += x * x;
  out.rms = std::sqrt(sum_squares / static_cast<float>(n));

  base::check(window_.size() == frame.size(), "signal and window length mismatch");
  for (std::size_t i = 0; i < n; ++i) windowed_[i] = frame[i] * window_[i];

  out.spectrum.resize(n / 2 + 1);
  fft_.process_into(windowed_, out.spectrum);
  for (std::size_t k = 0; k < out.spectrum.size(); ++k) {
    power_[k] = out.spectrum[k] * out.spectrum[k] / static_cast<float>(n);
  }
  out.log_mel.resize(config_.n_mels);
  mel_.log_mel_into(power_, out.log_mel);
  out.mfcc.resize(config_.n_mfcc);
  mfcc_.extract_into(out.log_mel, out.mfcc);
  out.band_energies = spectrum_.smoothed_band_energies(out.spectrum);
  return {};
}

base::Result<AudioFeatures> FeaturePool::extract(std::span<const float> frame) {
  AudioFeatures features;
  if (auto status = extract_into(frame, features); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return features;
}

}  // namespace kivo_audio::feature_pool
