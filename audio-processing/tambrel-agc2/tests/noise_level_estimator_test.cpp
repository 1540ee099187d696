#include "tambrel_agc2/noise_level_estimator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <span>
#include <vector>

namespace {

using tambrel_agc2::noise_level_estimator::NoiseLevelEstimator;

float analyze_frame(NoiseLevelEstimator& estimator, const std::vector<float>& frame) {
  std::array<std::span<const float>, 1> channels = {frame};
  return estimator.analyze(channels);
}

TEST(NoiseLevelEstimator, SilenceLeavesTheMinimumEstimate) {
  NoiseLevelEstimator estimator;
  const std::vector<float> zeros480(480, 0.0f);
  const float expected = 10.0f * std::log10(1920.0f / 480.0f) - 90.30899810791016f;
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(analyze_frame(estimator, zeros480), expected);
  EXPECT_NEAR(expected, -84.29f, 0.01f);
  // A change of frame length starts afresh at that rate.
  const std::vector<float> zeros160(160, 0.0f);
  analyze_frame(estimator, zeros160);
  EXPECT_EQ(estimator.min_noise_energy(), 640.0f);
  EXPECT_EQ(estimator.noise_energy(), 640.0f);
}

// White noise of RMS 100 (−50.3 dBFS) with louder bursts: the estimate follows the
// floor, not the bursts.
TEST(NoiseLevelEstimator, TracksTheFloorUnderLouderFrames) {
  NoiseLevelEstimator estimator;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  float level = 0.0f;
  for (int f = 0; f < 1200; ++f) {
    const float scale = f % 10 < 3 ? 30.0f : 1.0f;
    std::vector<float> frame(160);
    for (float& v : frame) v = scale * noise(rng);
    std::array<std::span<const float>, 1> channels = {frame};
    level = estimator.analyze(channels);
  }
  EXPECT_NEAR(level, 20.0f * std::log10(100.0f) - 90.309f, 2.0f);
}

TEST(NoiseLevelEstimator, TakesTheLoudestChannel) {
  NoiseLevelEstimator estimator;
  const std::vector<float> quiet(160, 0.0f);
  const std::vector<float> loud(160, 1000.0f);
  std::array<std::span<const float>, 2> channels = {quiet, loud};
  EXPECT_FLOAT_EQ(estimator.analyze(channels), 20.0f * std::log10(1000.0f) - 90.30899810791016f);
}

}  // namespace
