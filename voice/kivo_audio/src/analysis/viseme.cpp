// RuleBasedVisemeAnalyzer: band-share rules on the mel energies.
#include "kivo_audio/analysis/viseme.h"

#include <algorithm>
#include <cmath>

namespace kivo_audio::viseme::analyzer {
namespace {

float mean_energy(std::span<const float> log_mel) {
  float sum = 0.0f;
  for (const float x : log_mel) sum += std::exp(x);
  return sum / static_cast<float>(log_mel.size());
}

float unit(float x) { return std::clamp(x, 0.0f, 1.0f); }

}  // namespace

VisemeWeights RuleBasedVisemeAnalyzer::analyze(const feature_pool::AudioFeatures& features) {
  const std::span<const float> log_mel = features.log_mel;
  if (log_mel.empty()) return VisemeWeights{};
  // The analyzer is built for 40 mel bands; with fewer than three the first thirds are
  // empty and their means are not numbers.
  const std::size_t third = log_mel.size() / 3;
  const float low = mean_energy(log_mel.subspan(0, third));
  const float mid = mean_energy(log_mel.subspan(third, third));
  const float high = mean_energy(log_mel.subspan(2 * third));
  const float total = std::max(low + mid + high, 1e-10f);
  const VisemeWeights raw{unit(2.0f * low / total), unit(2.0f * high / total),
                          unit(2.0f * mid / total), unit(1.5f * low / total)};
  const float gate = unit(10.0f * features.rms);
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    weights_[i] = smoothing_ * weights_[i] + (1.0f - smoothing_) * gate * raw[i];
  }
  return weights_;
}

}  // namespace kivo_audio::viseme::analyzer
