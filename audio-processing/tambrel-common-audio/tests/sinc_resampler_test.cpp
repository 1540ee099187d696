// SincResampler: creation checks, the kernel's cutoff and gain, pulling in blocks,
// and output that does not depend on how the caller slices its requests.
#include "tambrel_common_audio/sinc_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace tambrel_common_audio {
namespace {

// A ramp source that counts its calls.
class RampSource final : public SincResamplerCallback {
 public:
  void run(std::size_t frames, std::span<float> destination) override {
    ++calls;
    last_frames = frames;
    for (std::size_t i = 0; i < frames; ++i) {
      destination[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(next_++)));
    }
  }
  int calls = 0;
  std::size_t last_frames = 0;

 private:
  long next_ = 0;
};

// A sine broken by stretches of silence, as +0 and as −0, each longer than the kernel.
class GappedSource final : public SincResamplerCallback {
 public:
  void run(std::size_t frames, std::span<float> destination) override {
    for (std::size_t i = 0; i < frames; ++i, ++next_) {
      const long phase = next_ % 300;
      destination[i] = phase < 100   ? static_cast<float>(std::sin(0.05 * static_cast<double>(next_)))
                       : phase < 200 ? 0.0f
                                     : -0.0f;
    }
  }

 private:
  long next_ = 0;
};

TEST(SincResampler, CentreTapIsTheCutoff) {
  // At offset 0 the centre tap has pre-sinc 0 and window 1: its value is the cutoff,
  // 0.9 when upsampling and 0.9 / ratio when downsampling.
  struct Case {
    double ratio;
    float centre;
  };
  for (const Case c : {Case{1.0 / 3.0, 0.9f}, Case{3.0, static_cast<float>(0.9 * (1.0 / 3.0))},
                       Case{480.0 / 441.0, static_cast<float>(0.9 * (441.0 / 480.0))}}) {
    SCOPED_TRACE(c.ratio);
    SincResampler resampler(c.ratio, 160);
    const auto kernel = resampler.kernel();
    ASSERT_EQ(kernel.size(), KERNEL_STORAGE_SIZE);
    EXPECT_EQ(kernel[16], c.centre);
    // Offset 32/32 is offset 0 moved one tap on.
    for (std::size_t j = 1; j < KERNEL_SIZE; ++j) {
      EXPECT_EQ(kernel[32 * KERNEL_SIZE + j], kernel[j - 1]) << "tap " << j;
    }
    // Not normalised, yet every row's DC gain is close to 1.
    for (std::size_t k = 0; k <= KERNEL_OFFSET_COUNT; ++k) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < KERNEL_SIZE; ++j) sum += kernel[k * KERNEL_SIZE + j];
      EXPECT_NEAR(sum, 1.0f, 0.01f) << "row " << k;
    }
  }
}

TEST(SincResampler, KernelFollowsTheWindowedSinc) {
  const double ratio = 3.0;
  const double cutoff = 0.9 / 3.0;
  SincResampler resampler(ratio, 480);
  const auto kernel = resampler.kernel();
  constexpr double kPi = std::numbers::pi;
  for (std::size_t k = 0; k <= KERNEL_OFFSET_COUNT; k += 7) {
    for (std::size_t j = 0; j < KERNEL_SIZE; ++j) {
      const double s = static_cast<double>(k) / 32.0;
      const double t = static_cast<double>(j) - 16.0 - s;
      const double x = (static_cast<double>(j) - s) / 32.0;
      const double w = 0.42 - 0.5 * std::cos(2 * kPi * x) + 0.08 * std::cos(4 * kPi * x);
      const double h = t == 0.0 ? cutoff : std::sin(cutoff * kPi * t) / (kPi * t);
      EXPECT_NEAR(kernel[k * KERNEL_SIZE + j], w * h, 1e-6) << "row " << k << " tap " << j;
    }
  }
}

TEST(SincResampler, PullsWholeBlocksAndPrimesOnFirstOutput) {
  SincResampler resampler(480.0 / 441.0, 480);
  EXPECT_EQ(resampler.block_size(), 464u);
  RampSource source;
  std::vector<float> out(1000);
  resampler.resample(0, out, source);
  EXPECT_EQ(source.calls, 0);  // nothing, not even priming
  resampler.resample(1, out, source);
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(source.last_frames, 480u);
  resampler.resample(1000, out, source);
  EXPECT_EQ(resampler.block_size(), 480u);
  EXPECT_EQ(source.last_frames, 480u);
  // 1001 outputs advance the read position by about 1001 × 480/441 ≈ 1090 inputs.
  EXPECT_EQ(source.calls, 3);
}

TEST(SincResampler, OutputDoesNotDependOnRequestSizes) {
  for (double ratio : {1.0 / 3.0, 3.0, 441.0 / 320.0, 0.7}) {
    SCOPED_TRACE(ratio);
    SincResampler whole(ratio, 200);
    SincResampler pieces(ratio, 200);
    RampSource a;
    RampSource b;
    std::vector<float> expected(2000);
    whole.resample(expected.size(), expected, a);
    std::vector<float> got(expected.size());
    std::size_t done = 0;
    for (std::size_t step : {1u, 7u, 160u, 480u}) {
      while (done + step <= got.size() && done < 1700) {
        pieces.resample(step, std::span<float>(got).subspan(done), b);
        done += step;
      }
    }
    pieces.resample(got.size() - done, std::span<float>(got).subspan(done), b);
    EXPECT_EQ(got, expected);
  }
}

TEST(SincResampler, BothLaneWidthsGiveTheSameBits) {
  const auto chosen = tambrel_simd::lane_width();
  // Ratios of 1/3 and 0.2 put four outputs on one or two input positions; at 16.5 every
  // tap of the rows past the first is positive, so −0 inputs give −0 products throughout.
  for (double ratio : {1.0 / 3.0, 0.2, 3.0, 441.0 / 320.0, 320.0 / 441.0, 16.5}) {
    for (const bool gapped : {false, true}) {
      SCOPED_TRACE(testing::Message() << ratio << (gapped ? " gapped" : ""));
      std::vector<float> outputs[2];
      for (const auto width : {tambrel_simd::LaneWidth::sse2, tambrel_simd::LaneWidth::avx2}) {
        tambrel_simd::set_lane_width(width);
        SincResampler resampler(ratio, 441);
        RampSource ramp;
        GappedSource gaps;
        SincResamplerCallback& source = gapped ? static_cast<SincResamplerCallback&>(gaps) : ramp;
        auto& out = outputs[width == tambrel_simd::LaneWidth::avx2];
        out.resize(3001);
        // Pieces of 7 leave single outputs after the groups of four; pieces of 50 let
        // the groups run on across a planned stretch of outputs.
        const std::size_t piece = gapped ? 50 : 7;
        for (std::size_t done = 0; done < out.size(); done += piece) {
          const std::size_t step = std::min<std::size_t>(piece, out.size() - done);
          resampler.resample(step, std::span<float>(out).subspan(done), source);
        }
      }
      std::size_t positive_zeros = 0;
      for (std::size_t i = 0; i < outputs[0].size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(outputs[0][i]),
                  std::bit_cast<std::uint32_t>(outputs[1][i]))
            << "output " << i;
        positive_zeros += std::bit_cast<std::uint32_t>(outputs[0][i]) == 0;
      }
      // Silence comes out as +0 at both widths.
      if (gapped) {
        EXPECT_GT(positive_zeros, ratio > 1.0 ? 20u : 100u);
      }
    }
  }
  tambrel_simd::set_lane_width(chosen);
}

TEST(SincResamplerDeathTest, RefusesBadRatiosAndBlockSizes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_DEATH(SincResampler(0.0, 160), "io_sample_rate_ratio must be positive and finite, got 0");
  EXPECT_DEATH(SincResampler(-1.0, 160), "io_sample_rate_ratio must be positive and finite, got -1");
  EXPECT_DEATH(SincResampler(kInf, 160), "io_sample_rate_ratio must be positive and finite, got inf");
  EXPECT_DEATH(SincResampler(std::nan(""), 160),
               "io_sample_rate_ratio must be positive and finite, got NaN");
  EXPECT_DEATH(SincResampler(-0.25, 160), "got -0.25");
  EXPECT_DEATH(SincResampler(1.0, 0), "request_frames must be > 0");
  EXPECT_DEATH(SincResampler(1.0, 48), "assertion failed: resampler.block_size > KERNEL_SIZE");
  EXPECT_DEATH(SincResampler(1.0, 16), "assertion failed: resampler.block_size > KERNEL_SIZE");
  EXPECT_DEATH(SincResampler(1.0, 10), "assertion failed: resampler.block_size > KERNEL_SIZE");
  SincResampler accepted(1.0, 49);
  EXPECT_EQ(accepted.block_size(), 33u);

  RampSource source;
  std::vector<float> out(9);
  EXPECT_DEATH(accepted.resample(10, out, source), "destination too short: 9 < 10");
}

}  // namespace
}  // namespace tambrel_common_audio
