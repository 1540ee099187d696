// Suppression filter: overlap-add reconstruction at unit gain in every band layout,
// scaling by the gain, the upper-band gain and noise, and the 16-bit limit.
#include "tambrel_aec3/suppression_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tambrel_fft/fft128.h"

namespace tambrel_aec3::suppression_filter {
namespace {

using tambrel_simd::SimdBackend;

// The square-root Hann windowed transform of [previous, current].
FftData analyse(std::span<const float, kBlockSize> previous,
                std::span<const float, kBlockSize> current) {
  std::array<float, kFftLength> a{};
  for (std::size_t n = 0; n < kFftLength; ++n) {
    const float x = n < kBlockSize ? previous[n] : current[n - kBlockSize];
    a[n] = x * static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / 128.0));
  }
  tambrel_fft::fft128::forward(a);
  FftData d;
  d.assign_packed(a);
  return d;
}

// Runs `blocks` blocks of noise in every band through the filter with fixed gains and
// returns, per band, the input and the output streams.
struct Streams {
  std::vector<std::vector<float>> in;
  std::vector<std::vector<float>> out;
};

Streams run(std::size_t rate, std::size_t blocks, float low_gain, float high_gain, float amplitude,
            SimdBackend backend = SimdBackend::vector4, bool with_noise = false) {
  const std::size_t bands = rate / 16000;
  SuppressionFilter filter(backend, rate, 1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<FftData> noise(1);
  std::vector<FftData> high_noise(1);
  if (with_noise) {
    for (std::size_t k = 1; k < 64; ++k) high_noise[0].re[k] = 1000.0f;
  }
  std::array<float, kFftLengthBy2Plus1> gain;
  gain.fill(low_gain);
  Block block(bands, 1);
  std::array<float, kBlockSize> previous{};
  Streams s{std::vector<std::vector<float>>(bands), std::vector<std::vector<float>>(bands)};
  for (std::size_t i = 0; i < blocks; ++i) {
    for (std::size_t b = 0; b < bands; ++b) {
      for (float& v : block.view(b, 0)) v = u(rng);
      s.in[b].insert(s.in[b].end(), block.view(b, 0).begin(), block.view(b, 0).end());
    }
    const std::vector<FftData> spectrum{analyse(previous, block.view(0, 0))};
    std::copy(block.view(0, 0).begin(), block.view(0, 0).end(), previous.begin());
    filter.apply_gain(noise, high_noise, gain, high_gain, spectrum, block);
    for (std::size_t b = 0; b < bands; ++b) {
      s.out[b].insert(s.out[b].end(), block.view(b, 0).begin(), block.view(b, 0).end());
    }
  }
  return s;
}

TEST(SuppressionFilterTest, UnitGainReconstructsTheInputOneBlockLate) {
  struct Case {
    std::size_t rate;
    SimdBackend backend;
  };
  for (const Case c : {Case{16000, SimdBackend::vector4}, Case{32000, SimdBackend::scalar},
                       Case{48000, SimdBackend::vector4}}) {
    SCOPED_TRACE(c.rate);
    const auto s = run(c.rate, 20, 1.0f, 1.0f, 10000.0f, c.backend);
    for (std::size_t b = 0; b < s.in.size(); ++b) {
      for (std::size_t n = 0; n < kBlockSize; ++n) ASSERT_NEAR(s.out[b][n], 0.0f, 0.02f) << b;
      for (std::size_t n = kBlockSize; n < s.out[b].size(); ++n) {
        // Band 0 goes through the transforms: within 0.02 on a 10000 scale (float
        // rounding); the upper bands are only delayed.
        if (b == 0) {
          ASSERT_NEAR(s.out[b][n], s.in[b][n - kBlockSize], 0.02f) << n;
        } else {
          ASSERT_EQ(s.out[b][n], s.in[b][n - kBlockSize]) << b << " " << n;
        }
      }
    }
  }
}

TEST(SuppressionFilterTest, GainsScaleTheBands) {
  struct Case {
    float low_gain;
    float high_gain;
  };
  for (const Case c : {Case{0.5f, 0.25f}, Case{0.0f, 0.0f}}) {
    SCOPED_TRACE(c.low_gain);
    // No comfort noise given: the suppressed part stays silent.
    const auto s = run(32000, 10, c.low_gain, c.high_gain, 1000.0f);
    for (std::size_t n = kBlockSize; n < s.out[0].size(); ++n) {
      ASSERT_NEAR(s.out[0][n], c.low_gain * s.in[0][n - kBlockSize], 0.01f) << n;
      ASSERT_FLOAT_EQ(s.out[1][n], c.high_gain * s.in[1][n - kBlockSize]) << n;
    }
  }
}

TEST(SuppressionFilterTest, UpperBandNoiseGoesIntoBandOneOnly) {
  const auto s = run(48000, 6, 1.0f, 0.0f, 1000.0f, SimdBackend::vector4, /*with_noise=*/true);
  float band1 = 0.0f;
  for (std::size_t n = kBlockSize; n < s.out[1].size(); ++n) band1 += std::fabs(s.out[1][n]);
  EXPECT_GT(band1, 0.0f);
  for (std::size_t n = 0; n < s.out[2].size(); ++n) ASSERT_EQ(s.out[2][n], 0.0f) << n;
}

TEST(SuppressionFilterTest, SamplesAreLimitedTo16BitsInEveryBand) {
  const auto s = run(48000, 8, 1.0f, 1.0f, 60000.0f);
  bool hit_high = false;
  bool hit_low = false;
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t n = kBlockSize; n < s.out[b].size(); ++n) {
      const float expected = std::clamp(s.in[b][n - kBlockSize], -32768.0f, 32767.0f);
      ASSERT_NEAR(s.out[b][n], expected, b == 0 ? 0.1f : 0.0f) << b << " " << n;
      hit_high = hit_high || s.out[b][n] == 32767.0f;
      hit_low = hit_low || s.out[b][n] == -32768.0f;
    }
  }
  EXPECT_TRUE(hit_high);
  EXPECT_TRUE(hit_low);
}

}  // namespace
}  // namespace tambrel_aec3::suppression_filter
