// Viseme weights for a speaking mouth from a frame's features: the analyzer interface
// and the rule-based analyzer over the log mel thirds.
#pragma once

#include <array>

#include "kivo_audio/analysis/feature_pool.h"

namespace kivo_audio::viseme::analyzer {

using VisemeWeights = std::array<float, 4>;

class VisemeAnalyzer {
 public:
  virtual ~VisemeAnalyzer() = default;
  // The weights of one frame; may update the analyzer's state.
  [[nodiscard]] virtual VisemeWeights analyze(const feature_pool::AudioFeatures& features) = 0;
};

// Weights from the low, mid and high thirds of the mel energies, gated by the frame's RMS
// and smoothed across frames: w = s w + (1 - s) gate raw. Allocates nothing.
class RuleBasedVisemeAnalyzer final : public VisemeAnalyzer {
 public:
  // `smoothing` is taken as given (callers clamp it to 0..1).
  explicit RuleBasedVisemeAnalyzer(float smoothing) : smoothing_(smoothing) {}

  // Empty log_mel gives four zeros and keeps the state.
  [[nodiscard]] VisemeWeights analyze(const feature_pool::AudioFeatures& features) override;
  [[nodiscard]] const VisemeWeights& weights() const { return weights_; }

 private:
  VisemeWeights weights_{};
  float smoothing_;
};

}  // namespace kivo_audio::viseme::analyzer
