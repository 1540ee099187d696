#include "tambrel_ns/histograms.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tambrel_ns::histograms {
namespace {

std::int32_t total(const std::array<std::int32_t, kHistogramSize>& h) {
  return std::accumulate(h.begin(), h.end(), 0);
}

TEST(Histograms, CountsOnlyValuesInsideTheRange) {
  struct Case {
    float lrt, flatness, difference;
    std::int32_t lrt_count, flatness_count, difference_count;
  };
  const Case cases[] = {
      {100.0f, 50.0f, 100.0f, 0, 0, 0},  // upper bounds are outside
      {-0.01f, -0.01f, -0.01f, 0, 0, 0},
      {0.0f, 0.0f, 0.0f, 1, 1, 1},
      {99.99f, 49.99f, 99.99f, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Histograms h;
    h.update(c.lrt, c.flatness, c.difference);
    EXPECT_EQ(total(h.lrt), c.lrt_count) << c.lrt;
    EXPECT_EQ(total(h.flatness), c.flatness_count) << c.flatness;
    EXPECT_EQ(total(h.difference), c.difference_count) << c.difference;
  }
  Histograms h;
  h.update(0.25f, 49.99f, 0.35f);
  EXPECT_EQ(h.lrt[2], 1);
  EXPECT_EQ(h.flatness[999], 1);
  EXPECT_EQ(h.difference[3], 1);
  h.clear();
  EXPECT_EQ(total(h.lrt) + total(h.flatness) + total(h.difference), 0);
}

TEST(Histograms, PeakSearchKeepsTheEarlierOfEqualBinsAndMergesNeighbours) {
  struct Case {
    std::size_t first_bin;
    std::int32_t first_count;
    std::size_t second_bin;
    std::int32_t second_count;
    float position;
    std::int32_t weight;
  };
  // Width 0.1: bin i sits at (i + 0.5) × 0.1.
  const Case cases[] = {
      {20, 300, 30, 300, 2.05f, 300},  // ten bins apart, equal: the lower wins, no merge
      {20, 300, 21, 200, 2.1f, 500},   // neighbour heavier than half: merged
      {20, 300, 23, 200, 2.05f, 300},  // three bins away: kept apart
      {20, 300, 21, 150, 2.05f, 300},  // exactly half is not heavier than half
  };
  for (const auto& c : cases) {
    std::array<std::int32_t, kHistogramSize> h{};
    h[c.first_bin] = c.first_count;
    h[c.second_bin] = c.second_count;
    const Peak peak = find_main_peak(h, 0.1f);
    EXPECT_NEAR(peak.position, c.position, 1e-5f) << c.second_bin;
    EXPECT_EQ(peak.weight, c.weight) << c.second_bin;
  }
}

TEST(Histograms, LowLrtFluctuationFixesTheThresholdAndDropsTheDifference) {
  Histograms h;
  h.lrt[3] = 499;         // all frames at 0.35: no spread
  h.difference[4] = 400;  // a heavy difference peak
  h.flatness[30] = 400;   // flatness peak at 1.525
  FeatureModel model;
  update_feature_model(h, model);
  EXPECT_EQ(model.lrt_threshold, 1.0f);
  EXPECT_EQ(model.difference_weight, 0.0f);
  EXPECT_NEAR(model.difference_threshold, 1.2f * 0.45f, 1e-6f);
  EXPECT_NEAR(model.flatness_threshold, 0.95f, 1e-6f);  // 0.9 × 1.525 limited to 0.95
  EXPECT_NEAR(model.flatness_weight, 0.5f, 1e-6f);
  EXPECT_NEAR(model.lrt_weight, 0.5f, 1e-6f);
}

TEST(Histograms, SpreadLrtUsesItsMeanAndEveryHeavyFeature) {
  Histograms h;
  h.lrt[5] = 200;    // 0.55
  h.lrt[300] = 299;  // 30.05: large spread
  h.difference[2] = 200;
  h.flatness[5] = 400;  // 0.275: below 0.6, not used
  FeatureModel model;
  model.flatness_threshold = 0.42f;
  update_feature_model(h, model);
  EXPECT_NEAR(model.lrt_threshold, 0.66f, 1e-6f);  // 1.2 × 0.55
  EXPECT_NEAR(model.difference_threshold, 0.3f, 1e-6f);
  EXPECT_NEAR(model.lrt_weight, 0.5f, 1e-6f);
  EXPECT_NEAR(model.difference_weight, 0.5f, 1e-6f);
  EXPECT_EQ(model.flatness_weight, 0.0f);
  EXPECT_EQ(model.flatness_threshold, 0.42f);

  // Empty histograms: average 0, limited up to 0.2; difference threshold floor 0.16.
  FeatureModel empty_model;
  update_feature_model(Histograms{}, empty_model);
  EXPECT_EQ(empty_model.lrt_threshold, 1.0f);
  EXPECT_NEAR(empty_model.difference_threshold, 0.16f, 1e-7f);
  EXPECT_EQ(empty_model.lrt_weight, 1.0f);
}

}  // namespace
}  // namespace tambrel_ns::histograms
