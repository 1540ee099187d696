// Histogram counting, peak search and the feature model update of the speech model.
#include "tambrel_ns/histograms.h"

#include <algorithm>
#include <cmath>

namespace tambrel_ns::histograms {
namespace {

void count(std::array<std::int32_t, kHistogramSize>& histogram, float value, float range,
           float bins_per_unit) {
  if (!(value >= 0.0f && value < range)) return;
  const auto index = std::min(static_cast<std::size_t>(value * bins_per_unit), kHistogramSize - 1);
  ++histogram[index];
}

float limit(float v, float lo, float hi) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

}  // namespace

void Histograms::update(float lrt_feature, float flatness_feature, float difference_feature) {
  count(lrt, lrt_feature, 100.0f, 10.0f);
  count(flatness, flatness_feature, 50.0f, 20.0f);
  count(difference, difference_feature, 100.0f, 10.0f);
}

void Histograms::clear() {
  lrt.fill(0);
  flatness.fill(0);
  difference.fill(0);
}

Peak find_main_peak(std::span<const std::int32_t, kHistogramSize> histogram, float bin_width) {
  Peak first;
  Peak second;
  for (std::size_t i = 0; i < kHistogramSize; ++i) {
    const float mid = (static_cast<float>(i) + 0.5f) * bin_width;
    const std::int32_t c = histogram[i];
    if (c > first.weight) {
      second = first;
      first = Peak{mid, c};
    } else if (c > second.weight) {
      second = Peak{mid, c};
    }
  }
  if (std::fabs(second.position - first.position) < 2.0f * bin_width &&
      static_cast<float>(second.weight) > 0.5f * static_cast<float>(first.weight)) {
    first.weight += second.weight;
    first.position = 0.5f * (first.position + second.position);
  }
  return first;
}

void update_feature_model(const Histograms& histograms, FeatureModel& model) {
  // LRT threshold from the mean of the lowest ten bins and the spread of the whole.
  std::int32_t count_low = 0;
  float average = 0.0f;
  for (std::size_t i = 0; i < 10; ++i) {
    const float mid = (static_cast<float>(i) + 0.5f) * kLrtBinWidth;
    count_low += histograms.lrt[i];
    average += static_cast<float>(histograms.lrt[i]) * mid;
  }
  if (count_low > 0) average /= static_cast<float>(count_low);
  float squares = 0.0f;
  float linear = 0.0f;
  for (std::size_t i = 0; i < kHistogramSize; ++i) {
    const float mid = (static_cast<float>(i) + 0.5f) * kLrtBinWidth;
    const float c = static_cast<float>(histograms.lrt[i]);
    squares += c * mid * mid;
    linear += c * mid;
  }
  squares *= 0.002f;
  linear *= 0.002f;
  const float fluctuation = squares - average * linear;
  const bool low_fluctuation = fluctuation < 0.05f;
  model.lrt_threshold = low_fluctuation ? 1.0f : limit(1.2f * average, 0.2f, 1.0f);

  const Peak flatness = find_main_peak(histograms.flatness, kFlatnessBinWidth);
  const Peak difference = find_main_peak(histograms.difference, kDifferenceBinWidth);
  const bool use_flatness = flatness.weight >= 150 && flatness.position >= 0.6f;
  const bool use_difference = difference.weight >= 150 && !low_fluctuation;

  model.difference_threshold = limit(1.2f * difference.position, 0.16f, 1.0f);
  const float weight =
      1.0f / (1.0f + static_cast<float>(use_flatness) + static_cast<float>(use_difference));
  model.lrt_weight = weight;
  if (use_flatness) {
    model.flatness_threshold = limit(0.9f * flatness.position, 0.1f, 0.95f);
    model.flatness_weight = weight;
  } else {
    model.flatness_weight = 0.0f;
  }
  model.difference_weight = use_difference ? weight : 0.0f;
}

}  // namespace tambrel_ns::histograms
