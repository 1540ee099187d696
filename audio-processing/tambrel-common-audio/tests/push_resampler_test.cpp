// PushResampler: sizing from rates, its checks, and mono resampling.
#include "tambrel_common_audio/push_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tambrel_common_audio {
namespace {

TEST(PushResampler, SizesTenMillisecondFrames) {
  PushResampler<float> resampler(44100, 16000, 1);
  EXPECT_EQ(resampler.src_samples_per_channel(), 441u);
  EXPECT_EQ(resampler.dst_samples_per_channel(), 160u);
  PushResampler<float> highest(384000, 384000, 2);
  EXPECT_EQ(highest.src_samples_per_channel(), 3840u);
  EXPECT_EQ(highest.num_channels(), 2u);
}

TEST(PushResampler, EqualRatesCopyBitForBit) {
  PushResampler<float> resampler(16000, 16000, 1);
  std::vector<float> in(160);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i)) * 1e-3f;
  in[3] = std::numeric_limits<float>::quiet_NaN();
  in[4] = -0.0f;
  std::vector<float> out(170, 9.0f);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(resampler.resample_mono(in, out), 160u);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);
    EXPECT_EQ(out[160], 9.0f);
  }
}

TEST(PushResampler, MonoMatchesThePushSincResampler) {
  PushResampler<float> resampler(48000, 16000, 1);
  PushSincResampler direct(480, 160);
  std::vector<float> in(480);
  std::vector<float> a(160);
  std::vector<float> b(160);
  for (int call = 0; call < 3; ++call) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = std::sin(0.01f * static_cast<float>(call * 480 + static_cast<int>(i)));
    }
    EXPECT_EQ(resampler.resample_mono(in, a), 160u);
    direct.resample(in, b);
    EXPECT_EQ(a, b);
  }
}

TEST(PushResamplerDeathTest, ChecksRatesAndLengths) {
  EXPECT_DEATH(PushResampler<float>(99, 16000, 1), "assertion failed: src_samples_per_channel > 0");
  EXPECT_DEATH(PushResampler<float>(-16000, 16000, 1),
               "assertion failed: src_samples_per_channel > 0");
  EXPECT_DEATH(PushResampler<float>(16000, 50, 1), "assertion failed: dst_samples_per_channel > 0");
  EXPECT_DEATH(PushResampler<float>(384100, 16000, 1), "source frames exceed maximum");
  EXPECT_DEATH(PushResampler<float>(16000, 384100, 1), "destination frames exceed maximum");

  PushResampler<float> stereo(48000, 16000, 2);
  std::vector<float> in(480);
  std::vector<float> out(160);
  EXPECT_DEATH(stereo.resample_mono(in, out), "resample_mono requires 1 channel");
  PushResampler<float> mono(48000, 16000, 1);
  std::vector<float> wrong(481);
  EXPECT_DEATH(mono.resample_mono(wrong, out), "left: 481\n right: 480");
  std::vector<float> short_out(159);
  EXPECT_DEATH(mono.resample_mono(in, short_out),
               "assertion failed: dst.len\\(\\) >= self.dst_samples_per_channel");
}

}  // namespace
}  // namespace tambrel_common_audio
