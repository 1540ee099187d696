// Pitch search on synthetic periodic signals, its 12 kHz auto-correlation and edges.
#include "tambrel_agc2/rnn_vad/pitch_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tambrel_agc2/rnn_vad/auto_correlation.h"
#include "tambrel_agc2/rnn_vad/pitch_search_internal.h"

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_simd::SimdBackend;

// Harmonics 1..6 of a fundamental whose period is `period` samples at 24 kHz.
std::vector<float> harmonic_signal(double period, std::size_t length = kBufSize24kHz) {
  std::vector<float> x(length);
  for (std::size_t i = 0; i < length; ++i) {
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) {
      v += std::cos(2.0 * std::numbers::pi * h * static_cast<double>(i) / period + h) / h;
    }
    x[i] = static_cast<float>(2000.0 * v);
  }
  return x;
}

TEST(PitchEstimator, FindsThePeriodOfHarmonicSignals) {
  for (const double period : {40.0, 55.5, 75.0, 100.0, 140.0, 190.0, 250.0, 320.0, 370.0}) {
    for (const SimdBackend backend : {SimdBackend::scalar, SimdBackend::vector4}) {
      SCOPED_TRACE(testing::Message() << "period " << period << " backend "
                                      << static_cast<int>(backend));
      PitchEstimator estimator(backend);
      const auto x = harmonic_signal(period);
      const std::int32_t p48 = estimator.estimate(x);
      EXPECT_NEAR(p48, 2.0 * period, 2.0);
      EXPECT_GT(estimator.last_pitch().strength, 0.8f);
    }
  }
}

TEST(PitchEstimator, SilenceGivesTheLongestPeriodWithZeroStrength) {
  PitchEstimator estimator(SimdBackend::vector4);
  const std::vector<float> zeros(kBufSize24kHz, 0.0f);
  EXPECT_EQ(estimator.estimate(zeros), 766);
  EXPECT_EQ(estimator.last_pitch().strength, 0.0f);
}

TEST(PitchEstimator, StaysOnTheSameScaleFromFrameToFrame) {
  // A signal with a period of 120 samples, moved along 240 samples per frame.
  const auto x = harmonic_signal(120.0, kBufSize24kHz + 10 * kFrameSize10ms24kHz);
  PitchEstimator estimator(SimdBackend::vector4);
  for (std::size_t f = 0; f < 10; ++f) {
    const std::span<const float> window(x.data() + f * kFrameSize10ms24kHz, kBufSize24kHz);
    EXPECT_NEAR(estimator.estimate(window), 240, 2) << f;
  }
}

TEST(PitchSearch, TwelveKilohertzAutoCorrelationMatchesTheDirectSum) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  std::vector<float> x(kBufSize12kHz);
  for (float& v : x) v = noise(rng);
  std::vector<float> ac(kNumLags12kHz);
  AutoCorrelationCalculator calculator;
  calculator.compute_on_pitch_buffer(x, ac);
  for (std::size_t lag = 0; lag < kNumLags12kHz; ++lag) {
    double direct = 0.0;
    for (std::size_t m = kMaxPitch12kHz; m < kBufSize12kHz; ++m) {
      direct += double{x[m]} * x[m - kMaxPitch12kHz + lag];
    }
    EXPECT_NEAR(ac[lag], direct, 1e-3 * 240 * 100 * 100) << lag;
  }
}

TEST(PitchSearch, EdgesOfTheSteps) {
  const std::vector<float> zeros(kBufSize24kHz, 0.0f);
  std::vector<float> energies(kMaxPitch24kHz + 1);
  compute_sliding_frame_square_energies_24k_hz(SimdBackend::scalar, zeros, energies);
  EXPECT_EQ(energies[0], 0.0f);
  EXPECT_EQ(energies[384], 1.0f);  // floor of the sliding energies

  const std::vector<float> zeros_12k(kBufSize12kHz, 0.0f);
  const std::vector<float> ac_12k(kNumLags12kHz, 0.0f);
  const auto candidates = compute_pitch_period_12k_hz(SimdBackend::scalar, zeros_12k, ac_12k);
  EXPECT_EQ(candidates.best, 0);
  EXPECT_EQ(candidates.second_best, 1);
  EXPECT_EQ(compute_pitch_period_48k_hz(SimdBackend::scalar, zeros, energies, candidates), 0);

  struct Case {
    const char* name;
    std::int32_t initial_period;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"short initial period skips the divisors and is raised to 60", 50, 60},
      {"longest period", 768, 766},
      {"check period above 384 for divisor 2 falls back", 600, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PitchInfo info = compute_extended_pitch_period_48k_hz(SimdBackend::scalar, zeros, energies,
                                                                c.initial_period, {0, 0.0f});
    EXPECT_EQ(info.period, c.expected);
    EXPECT_EQ(info.strength, 0.0f);
  }
}

TEST(PitchSearch, ExtendedSearchPrefersAStrongSubMultiple) {
  // Period 100 at 24 kHz given as initial period 400 at 48 kHz (double the truth): the
  // divisor 2 alternative (100, checked at 300) is as strong and wins.
  const auto x = harmonic_signal(100.0);
  std::vector<float> energies(kMaxPitch24kHz + 1);
  compute_sliding_frame_square_energies_24k_hz(SimdBackend::vector4, x, energies);
  const PitchInfo info =
      compute_extended_pitch_period_48k_hz(SimdBackend::vector4, x, energies, 400, {200, 0.9f});
  EXPECT_NEAR(info.period, 200, 2);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
