#include "tambrel_agc2/rnn_vad/lp_residual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tambrel_agc2::rnn_vad {
namespace {

TEST(LpResidual, SilenceGivesZeroCoefficients) {
  const std::vector<float> zeros(kBufSize24kHz, 0.0f);
  for (const float a : compute_and_post_process_lpc_coefficients(zeros)) EXPECT_EQ(a, 0.0f);
}

TEST(LpResidual, WhiteNoiseLeavesOnlyThePreEmphasis) {
  // Uncorrelated input: the reflections are near 0, so what remains is a[0] = 0.8.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  std::vector<float> x(kBufSize24kHz);
  for (float& v : x) v = noise(rng);
  const auto a = compute_and_post_process_lpc_coefficients(x);
  EXPECT_NEAR(a[0], 0.8f, 0.1f);
  for (std::size_t k = 1; k < a.size(); ++k) EXPECT_NEAR(a[k], 0.0f, 0.1f) << k;
}

TEST(LpResidual, PredictableSignalLosesMostOfItsEnergy) {
  std::vector<float> x(kBufSize24kHz);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 3000.0f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * i / 24000.0));
  }
  const auto a = compute_and_post_process_lpc_coefficients(x);
  std::vector<float> y(x.size());
  compute_lp_residual(a, x, y);
  double ex = 0.0;
  double ey = 0.0;
  for (std::size_t i = 8; i < x.size(); ++i) {
    ex += double{x[i]} * x[i];
    ey += double{y[i]} * y[i];
  }
  EXPECT_LT(ey, 0.05 * ex);
}

TEST(LpResidual, ImpulseResponseIsTheInverseFilter) {
  const std::array<float, kNumLpcCoefficients> a = {0.5f, -0.25f, 0.125f, 2.0f, -1.0f};
  std::vector<float> x(8, 0.0f);
  x[0] = 1.0f;
  std::vector<float> y(8);
  compute_lp_residual(a, x, y);
  const std::vector<float> expected = {1.0f, 0.5f, -0.25f, 0.125f, 2.0f, -1.0f, 0.0f, 0.0f};
  EXPECT_EQ(y, expected);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
