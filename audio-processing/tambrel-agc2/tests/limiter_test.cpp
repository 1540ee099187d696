#include "tambrel_agc2/limiter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "tambrel_agc2/fixed_digital_level_estimator.h"
#include "tambrel_agc2/interpolated_gain_curve.h"

namespace {

using tambrel_agc2::fixed_digital_level_estimator::FixedDigitalLevelEstimator;
using tambrel_agc2::interpolated_gain_curve::InterpolatedGainCurve;
using tambrel_agc2::limiter::Limiter;

constexpr float kDecay = 0.9971259236335754f;

std::vector<float> sine(float amplitude, double hz, int rate, std::size_t n, std::size_t offset) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                     static_cast<double>(i + offset) / rate));
  }
  return out;
}

TEST(InterpolatedGainCurve, KnotsHoldTheirExactValues) {
  const auto& x = InterpolatedGainCurve::knots();
  EXPECT_EQ(x[0], 30057.296875f);
  EXPECT_EQ(x[1], 30148.986328125f);
  EXPECT_EQ(x[2], 30240.67578125f);
  EXPECT_EQ(x[16], 32807.95703125f);
  EXPECT_EQ(x[31], 36575.03125f);
}

TEST(InterpolatedGainCurve, GainAtStatedLevels) {
  const InterpolatedGainCurve curve;
  struct Case {
    const char* name;
    float level;
    float gain;
  };
  const Case cases[] = {
      {"silence", 0.0f, 1.0f},
      {"below the knee", 20000.0f, 1.0f},
      {"identity limit", 30057.296875f, 1.0f},
      {"saturation limit", 36766.30078125f, 32768.0f / 36766.30078125f},
      {"+1.73 dBFS", 40000.0f, 0.8192f},
      {"far above", 327680.0f, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(curve.look_up_gain_to_apply(c.level), c.gain);
  }
}

// The segments join up with each other and with both outer regions, and the output
// level rises with the input level without passing full scale.
TEST(InterpolatedGainCurve, IsContinuousAndMapsTheKneeBelowFullScale) {
  const InterpolatedGainCurve curve;
  const auto& x = InterpolatedGainCurve::knots();
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(i);
    const float below = curve.look_up_gain_to_apply(std::nextafter(x[i], 0.0f));
    const float above = curve.look_up_gain_to_apply(std::nextafter(x[i], 1e9f));
    EXPECT_NEAR(below, above, 1e-4f);
  }
  EXPECT_NEAR(
      curve.look_up_gain_to_apply(std::nextafter(InterpolatedGainCurve::kSaturationLimit, 0.0f)),
      32768.0f / InterpolatedGainCurve::kSaturationLimit, 1e-4f);
  float previous_output = 0.0f;
  for (float level = 29000.0f; level < 40000.0f; level += 7.0f) {
    const float output = level * curve.look_up_gain_to_apply(level);
    EXPECT_GE(output, previous_output - 0.5f) << level;
    EXPECT_LE(output, 32768.5f) << level;
    previous_output = output;
  }
}

TEST(FixedDigitalLevelEstimator, LooksOneSubFrameAheadAndDecaysSlowly) {
  FixedDigitalLevelEstimator estimator(48000);  // sub-frames of 24 samples
  std::vector<float> frame(480, 0.0f);
  frame[5 * 24 + 3] = -20000.0f;  // a burst in sub-frame 5
  frame[7 * 24] = std::numeric_limits<float>::quiet_NaN();
  std::array<std::span<const float>, 1> channels = {frame};
  const auto envelope = estimator.compute_level(channels);
  EXPECT_EQ(envelope[4], 20000.0f);  // met one sub-frame early
  EXPECT_EQ(envelope[5], 20000.0f);
  // Afterwards the envelope decays by the filter constant per sub-frame.
  for (std::size_t k = 6; k < 20; ++k) {
    EXPECT_NEAR(envelope[k], envelope[k - 1] * kDecay, 0.01f) << k;
  }
  EXPECT_EQ(estimator.last_level(), envelope[19]);
  const std::vector<float> silence(480, 0.0f);
  std::array<std::span<const float>, 1> quiet = {silence};
  const auto next = estimator.compute_level(quiet);
  EXPECT_NEAR(next[0], envelope[19] * kDecay, 0.01f);
}

TEST(FixedDigitalLevelEstimator, TakesTheLoudestChannel) {
  FixedDigitalLevelEstimator estimator(16000);
  const std::vector<float> a(160, 100.0f);
  const std::vector<float> b(160, -3000.0f);
  std::array<std::span<const float>, 2> channels = {a, b};
  EXPECT_EQ(estimator.compute_level(channels)[0], 3000.0f);
}

TEST(Limiter, LeavesQuietFramesUnchanged) {
  Limiter limiter(16000);
  for (int frame = 0; frame < 5; ++frame) {
    auto samples = sine(30000.0f, 440.0, 16000, 160, 160 * static_cast<std::size_t>(frame));
    const auto original = samples;
    std::array<std::span<float>, 1> channels = {samples};
    limiter.process(channels);
    EXPECT_EQ(samples, original) << frame;
  }
}

TEST(Limiter, BurstAfterQuietFallsAlongTheAttackCurve) {
  Limiter limiter(48000);
  std::vector<float> quiet(480, 1000.0f);
  std::array<std::span<float>, 1> q = {quiet};
  limiter.process(q);
  std::vector<float> burst(480, 32767.0f);
  burst[0] = 1000.0f;
  std::array<std::span<float>, 1> b = {burst};
  limiter.process(b);
  const auto& factors = limiter.per_sample_scaling_factors();
  const float target = InterpolatedGainCurve().look_up_gain_to_apply(32767.0f);
  ASSERT_LT(target, 1.0f);
  EXPECT_EQ(factors[0], 1.0f);
  const float m = 24.0f;
  for (std::size_t j = 1; j < 24; ++j) {
    const float expected =
        target + (1.0f - target) * std::pow(1.0f - static_cast<float>(j) / m, 8.0f);
    EXPECT_FLOAT_EQ(factors[j], expected) << j;
    EXPECT_LE(factors[j], factors[j - 1]);
  }
  // Then the gain holds at the target for the steady burst.
  for (std::size_t j = 24; j < 480; ++j) EXPECT_FLOAT_EQ(factors[j], target) << j;
}

// Sines far beyond full scale at every processing rate, with a NaN among them.
TEST(Limiter, KeepsEveryNumberInsideTheSixteenBitRange) {
  for (const int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    Limiter limiter(rate);
    const auto n = static_cast<std::size_t>(rate / 100);
    for (int frame = 0; frame < 30; ++frame) {
      const float amplitude = frame < 10 ? 80000.0f : (frame < 20 ? 35000.0f : 200000.0f);
      auto left = sine(amplitude, 997.0, rate, n, n * static_cast<std::size_t>(frame));
      auto right = sine(amplitude / 2, 331.0, rate, n, n * static_cast<std::size_t>(frame));
      left[n / 3] = std::numeric_limits<float>::quiet_NaN();
      std::array<std::span<float>, 2> channels = {left, right};
      limiter.process(channels);
      for (std::size_t i = 0; i < n; ++i) {
        if (i == n / 3) {
          EXPECT_TRUE(std::isnan(left[i]));
          continue;
        }
        ASSERT_GE(left[i], -32768.0f);
        ASSERT_LE(left[i], 32767.0f);
        ASSERT_GE(right[i], -32768.0f);
        ASSERT_LE(right[i], 32767.0f);
      }
    }
  }
}

TEST(Limiter, ProcessDoesNotAllocate) {
  Limiter limiter(48000);
  auto samples = sine(50000.0f, 440.0, 48000, 480, 0);
  std::array<std::span<float>, 1> channels = {samples};
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 10; ++i) limiter.process(channels);
  EXPECT_EQ(base::testing::allocation_count(), before);
}

TEST(LimiterDeathTest, RefusesFramesLongerThanTenMillisecondsAtFortyEightKilohertz) {
  Limiter limiter(48000);
  std::vector<float> samples(481, 0.0f);
  std::array<std::span<float>, 1> channels = {samples};
  EXPECT_DEATH(limiter.process(channels), "longer than 480");
}

}  // namespace
