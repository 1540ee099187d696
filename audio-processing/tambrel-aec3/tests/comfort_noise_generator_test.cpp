// Comfort noise: the noise estimate tracking the capture level (fast down, slow up, the
// floor, the start-up phase, saturation), the phase sequence and shared phases.
#include "tambrel_aec3/comfort_noise_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tambrel_aec3::comfort_noise_generator {
namespace {

using tambrel_simd::SimdBackend;

struct NoiseRun {
  explicit NoiseRun(std::size_t channels = 1)
      : cng(SimdBackend::vector4, EchoCanceller3Config{}, channels),
        capture(channels, PowerSpectrum{}),
        noise(channels),
        high(channels) {}
  void blocks(int n, float level, bool saturated = false) {
    for (auto& c : capture) c.fill(level);
    for (int i = 0; i < n; ++i) cng.compute(saturated, capture, noise, high);
  }
  ComfortNoiseGenerator cng;
  std::vector<PowerSpectrum> capture;
  std::vector<FftData> noise;
  std::vector<FftData> high;
};

TEST(ComfortNoiseGeneratorTest, NoiseLevelTracksTheCaptureNoiseFloor) {
  struct Step {
    int blocks;
    float level;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    float low;  // bounds of noise_spectrum()[ch][k] afterwards
    float high;
  };
  const float floor = 64.0f * std::pow(10.0f, (-96.03406f + 90.30899f) * 0.1f);
  const std::vector<Case> cases = {
      {"silence falls to the floor", {{1200, 0.0f}}, floor, floor},
      {"steady level is followed", {{1200, 5000.0f}}, 5000.0f, 5000.0f * 1.001f},
      {"a falling level is followed within a fifth of a second",
       {{1200, 5000.0f}, {50, 500.0f}},
       500.0f,
       550.0f},
      {"a rising level is followed slowly: about 0.2 dB per second",
       {{1200, 500.0f}, {250, 5000.0f}},
       500.0f * 1.04f,
       500.0f * 1.06f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseRun run;
    for (const auto& s : c.steps) run.blocks(s.blocks, s.level);
    EXPECT_FALSE(run.cng.in_initial_phase());
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      const float n = run.cng.noise_spectrum()[0][k];
      ASSERT_GE(n, c.low * 0.9999f) << k;
      ASSERT_LE(n, c.high * 1.0001f) << k;
    }
  }
  EXPECT_NEAR(floor, 17.13f, 0.01f);
}

TEST(ComfortNoiseGeneratorTest, InitialPhaseUsesASlowlyRisingEstimate) {
  NoiseRun run;
  // Block 1: the start-up estimate moves 0.001 of the way to the start value 1e6.
  run.blocks(1, 5000.0f);
  EXPECT_EQ(run.cng.noise_estimate_blocks(), 1);
  EXPECT_FLOAT_EQ(run.cng.initial_noise_spectrum()[0][7], 1000.0f);
  EXPECT_FLOAT_EQ(run.cng.noise_spectrum()[0][7], 1000000.0f);  // tracking starts later
  // The noise spectrum is 2·N² per bin (√2 amplitude on both parts).
  const FftData& n = run.noise[0];
  EXPECT_NEAR(n.re[7] * n.re[7] + n.im[7] * n.im[7], 2.0f * 1000.0f, 0.5f);

  run.blocks(50, 5000.0f);
  EXPECT_FLOAT_EQ(run.cng.noise_spectrum()[0][7], 1000000.0f);
  run.blocks(1, 5000.0f);  // the 52nd block starts the tracking
  EXPECT_LT(run.cng.noise_spectrum()[0][7], 1000000.0f);
  // The start-up estimate follows a noise estimate below it at once, then creeps up.
  run.blocks(100, 5000.0f);
  EXPECT_LE(run.cng.initial_noise_spectrum()[0][7], run.cng.noise_spectrum()[0][7]);
  EXPECT_GT(run.cng.initial_noise_spectrum()[0][7], 0.99f * run.cng.noise_spectrum()[0][7]);

  run.blocks(847, 5000.0f);
  EXPECT_TRUE(run.cng.in_initial_phase());
  run.blocks(1, 5000.0f);  // the 1000th block ends the phase
  EXPECT_FALSE(run.cng.in_initial_phase());
  EXPECT_EQ(run.cng.noise_estimate_blocks(), 1000);
}

TEST(ComfortNoiseGeneratorTest, SaturatedBlocksKeepTheEstimateButStillMakeNoise) {
  NoiseRun run;
  run.blocks(1200, 5000.0f);
  const auto before = run.cng.noise_spectrum()[0];
  run.noise[0] = FftData{};
  run.blocks(100, 0.0f, /*saturated=*/true);
  EXPECT_EQ(run.cng.noise_spectrum()[0], before);
  EXPECT_NE(run.noise[0].re[5], 0.0f);
}

TEST(ComfortNoiseGeneratorTest, PhasesStartFromSeed42AndAreSharedByChannels) {
  NoiseRun run(2);
  run.capture[0].fill(100.0f);
  run.capture[1].fill(900.0f);
  run.cng.compute(false, run.capture, run.noise, run.high);
  // First draw (42·69069 + 1) / 2^26 = 0, paired with 8: sin 0 and sin(π/2).
  const float n1 = std::sqrt(run.cng.initial_noise_spectrum()[0][1]);
  EXPECT_EQ(run.noise[0].re[1], 0.0f);
  EXPECT_FLOAT_EQ(run.noise[0].im[1], n1 * std::sqrt(2.0f));
  EXPECT_EQ(run.noise[0].re[0], 0.0f);
  EXPECT_EQ(run.noise[0].re[64], 0.0f);
  EXPECT_EQ(run.high[0].re[64], 0.0f);

  for (int i = 0; i < 1100; ++i) run.cng.compute(false, run.capture, run.noise, run.high);
  double level = 0.0;
  for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) {
    level += std::sqrt(run.cng.noise_spectrum()[0][k]);
  }
  level /= 33.0;
  for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
    const float a0 = std::sqrt(run.cng.noise_spectrum()[0][k]);
    const float a1 = std::sqrt(run.cng.noise_spectrum()[1][k]);
    ASSERT_NEAR(run.noise[0].re[k] / a0, run.noise[1].re[k] / a1, 1e-5f) << k;
    ASSERT_NEAR(run.noise[0].im[k] / a0, run.noise[1].im[k] / a1, 1e-5f) << k;
    // The upper-band noise is flat at the mean amplitude of bins 32..64, same phases.
    ASSERT_NEAR(run.high[0].re[k], run.noise[0].re[k] / a0 * static_cast<float>(level), 1e-3f);
  }
}

}  // namespace
}  // namespace tambrel_aec3::comfort_noise_generator
