// Feature histograms of the noise suppressor's speech model and the model update
// that derives feature thresholds and weights from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tambrel_ns::histograms {

inline constexpr std::size_t kHistogramSize = 1000;
// Bin widths: the LRT and difference histograms cover 0 to 100, flatness 0 to 50.
inline constexpr float kLrtBinWidth = 0.1f;
inline constexpr float kFlatnessBinWidth = 0.05f;
inline constexpr float kDifferenceBinWidth = 0.1f;

// Thresholds and weights of the three speech features.
struct FeatureModel {
  float lrt_threshold = 0.5f;
  float flatness_threshold = 0.5f;
  float difference_threshold = 0.5f;
  float lrt_weight = 1.0f;
  float flatness_weight = 0.0f;
  float difference_weight = 0.0f;

  friend bool operator==(const FeatureModel&, const FeatureModel&) = default;
};

// The largest bin of a histogram, merged with the runner-up when that lies close by
// and weighs more than half of it.
struct Peak {
  float position = 0.0f;
  std::int32_t weight = 0;
};

// Three fixed histograms of 1000 counters; a plain value, nothing allocates.
struct Histograms {
  std::array<std::int32_t, kHistogramSize> lrt{};
  std::array<std::int32_t, kHistogramSize> flatness{};
  std::array<std::int32_t, kHistogramSize> difference{};

  // Counts each feature in its bin; a value below 0 or at or above the range is skipped.
  void update(float lrt_feature, float flatness_feature, float difference_feature);
  void clear();
};

// Peak search over all 1000 bins of width `bin_width`.
[[nodiscard]] Peak find_main_peak(std::span<const std::int32_t, kHistogramSize> histogram,
                                  float bin_width);

// Derives thresholds and weights from the histograms of the last 500 frames;
// flatness_threshold keeps its value when the flatness feature is not used.
void update_feature_model(const Histograms& histograms, FeatureModel& model);

}  // namespace tambrel_ns::histograms
