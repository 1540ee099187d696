// PushSincResampler: the step response and delays of the 10 ms rate pairs, passband
// accuracy, stopband suppression and the length checks.
#include "tambrel_common_audio/push_sinc_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tambrel_common_audio {
namespace {

constexpr double kPi = std::numbers::pi;

// Runs `calls` blocks of a sine (frequency in cycles per input sample) through a
// resampler and returns the concatenated output.
std::vector<float> resample_sine(PushSincResampler& resampler, double cycles_per_sample,
                                 int calls) {
  const std::size_t src = resampler.source_frames();
  const std::size_t dst = resampler.destination_frames();
  std::vector<float> in(src);
  std::vector<float> out(static_cast<std::size_t>(calls) * dst);
  for (int c = 0; c < calls; ++c) {
    for (std::size_t i = 0; i < src; ++i) {
      const double n = static_cast<double>(static_cast<std::size_t>(c) * src + i);
      in[i] = static_cast<float>(std::sin(2 * kPi * cycles_per_sample * n));
    }
    EXPECT_EQ(resampler.resample(in, std::span<float>(out).subspan(static_cast<std::size_t>(c) * dst)),
              dst);
  }
  return out;
}

TEST(PushSincResampler, StepResponseAt16To48kHz) {
  PushSincResampler resampler(160, 480);
  const std::vector<float> ones(160, 1.0f);
  std::vector<float> out(960);
  resampler.resample(ones, std::span<float>(out).first(480));
  resampler.resample(ones, std::span<float>(out).subspan(480));
  EXPECT_NEAR(out[0], 0.0f, 1e-3f);
  EXPECT_LT(out[46], 0.5f);
  EXPECT_GT(out[47], 0.5f);
  for (std::size_t i = 96; i < out.size(); ++i) EXPECT_NEAR(out[i], 1.0f, 1e-3f) << i;
}

struct RatePair {
  std::size_t src;
  std::size_t dst;
  double delay;  // in input samples
};

// The delay is 16 input samples plus what the priming pass leaves of the first block:
// D = 16 + (b − q·ratio), b = src − 16, q = floor(b / ratio).
double expected_delay(std::size_t src, std::size_t dst) {
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  const double b = static_cast<double>(src - 16);
  return 16.0 + (b - std::floor(b / ratio) * ratio);
}

TEST(PushSincResampler, PassesA1kHzToneWithItsDelay) {
  // A 1 kHz tone given as cycles per input sample (source rate = src × 100 Hz).
  for (const RatePair p : {RatePair{160, 480, 16.0}, RatePair{480, 160, 18.0},
                           RatePair{441, 320, expected_delay(441, 320)},
                           RatePair{320, 441, expected_delay(320, 441)},
                           RatePair{480, 441, expected_delay(480, 441)}}) {
    SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
    EXPECT_DOUBLE_EQ(expected_delay(p.src, p.dst), p.delay);
    PushSincResampler resampler(p.src, p.dst);
    const double f = 1000.0 / (static_cast<double>(p.src) * 100.0);
    const auto out = resample_sine(resampler, f, 20);
    const double ratio = static_cast<double>(p.src) / static_cast<double>(p.dst);
    // Compare after the first three frames against the ideal delayed tone.
    double signal = 0.0;
    double error = 0.0;
    double peak = 0.0;
    for (std::size_t n = 3 * p.dst; n < out.size(); ++n) {
      const double t = static_cast<double>(n) * ratio - p.delay;
      const double ideal = std::sin(2 * kPi * f * t);
      signal += ideal * ideal;
      error += (out[n] - ideal) * (out[n] - ideal);
      peak = std::max(peak, std::abs(static_cast<double>(out[n])));
    }
    const double snr_db = 10.0 * std::log10(signal / error);
    EXPECT_GT(snr_db, 70.0);
    EXPECT_NEAR(peak, 1.0, 1e-3);
  }
}

TEST(PushSincResampler, Suppresses10kHzAt48To16kHz) {
  PushSincResampler resampler(480, 160);
  const auto out = resample_sine(resampler, 10000.0 / 48000.0, 20);
  double peak = 0.0;
  for (std::size_t n = 3 * 160; n < out.size(); ++n) {
    peak = std::max(peak, std::abs(static_cast<double>(out[n])));
  }
  EXPECT_LT(peak, 0.02);
}

TEST(PushSincResampler, KernelCutoffFollowsTheLowerRate) {
  PushSincResampler down(480, 160);
  EXPECT_EQ(down.sinc_resampler().kernel()[16], static_cast<float>(0.9 * (1.0 / 3.0)));
  EXPECT_DOUBLE_EQ(down.sinc_resampler().io_sample_rate_ratio(), 3.0);
  PushSincResampler up(160, 480);
  EXPECT_EQ(up.sinc_resampler().kernel()[16], 0.9f);
}

TEST(PushSincResamplerDeathTest, ChecksSizes) {
  EXPECT_DEATH(PushSincResampler(0, 0), "assertion failed: source_frames > 0");
  EXPECT_DEATH(PushSincResampler(160, 0), "assertion failed: destination_frames > 0");
  EXPECT_DEATH(PushSincResampler(48, 160), "assertion failed: resampler.block_size > KERNEL_SIZE");
  PushSincResampler resampler(160, 480);
  std::vector<float> out(480);
  const std::vector<float> short_source(159);
  EXPECT_DEATH(resampler.resample(short_source, out),
               "assertion `left == right` failed\n  left: 159\n right: 160");
  const std::vector<float> source(160);
  std::vector<float> short_out(479);
  EXPECT_DEATH(resampler.resample(source, short_out),
               "assertion failed: destination.len\\(\\) >= self.destination_frames");
}

}  // namespace
}  // namespace tambrel_common_audio
