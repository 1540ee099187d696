// Mel filter bank: edges from the HTK mel formula, weights on unrounded bin positions.
#include "kivo_audio/analysis/mel.h"

#include <cmath>

#include "base/check.h"

namespace kivo_audio::dsp::mel {
namespace {

float hz_to_mel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float mel_to_hz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

}  // namespace

MelFilterBank::MelFilterBank(std::size_t n_mels, std::size_t fft_size, float sample_rate,
                             float f_min, float f_max) {
  const float mel_min = hz_to_mel(f_min);
  const float mel_max = hz_to_mel(f_max);
  std::vector<float> bins(n_mels + 2);
  for (std::size_t j = 0; j < bins.size(); ++j) {
    const float m = mel_min + (mel_max - mel_min) * static_cast<float>(j) /
                                  static_cast<float>(n_mels + 1);
    bins[j] = mel_to_hz(m) * static_cast<float>(fft_size) / sample_rate;
  }
  const std::size_t last_bin = fft_size / 2;
  filters_.resize(n_mels);
  for (std::size_t i = 0; i < n_mels; ++i) {
    const float left = bins[i];
    const float centre = bins[i + 1];
    const float right = bins[i + 2];
    auto& filter = filters_[i];
    const float first = std::ceil(left);
    const float end = std::floor(right);
    if (!(first >= 0.0f) || end < first) continue;
    const auto start = static_cast<std::size_t>(first);
    const std::size_t stop = std::min(last_bin, static_cast<std::size_t>(end));
    for (std::size_t k = start; k <= stop; ++k) {
      const float kf = static_cast<float>(k);
      float weight = 0.0f;
      if (centre < right) {
        if (kf >= centre) {
          weight = (right - kf) / (right - centre);
        } else if (left < centre) {
          weight = (kf - left) / (centre - left);
        }
      } else if (left < centre && kf < centre) {
        weight = (kf - left) / (centre - left);
      }
      if (weight > 0.0f) filter.emplace_back(k, weight);
    }
  }
}

void MelFilterBank::log_mel_into(std::span<const float> power, std::span<float> out) const {
  base::check(out.size() == filters_.size(), "log mel output length must equal n_mels");
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    float energy = 0.0f;
    for (const auto& [bin, weight] : filters_[i]) {
      if (bin < power.size()) energy += weight * power[bin];
    }
    out[i] = std::log(energy + 1e-10f);
  }
}

std::vector<float> MelFilterBank::log_mel(std::span<const float> power) const {
  std::vector<float> out(filters_.size(), 0.0f);
  log_mel_into(power, out);
  return out;
}

}  // namespace kivo_audio::dsp::mel
