#include "tambrel/audio_samples_scaler.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tambrel::audio_samples_scaler {
namespace {

using audio_buffer::AudioBuffer;

void fill(AudioBuffer& buffer, float v) {
  for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
    auto ch = buffer.channel(c);
    std::fill(ch.begin(), ch.end(), v);
  }
}

TEST(AudioSamplesScaler, ConstantGains) {
  struct Case {
    float gain, in, out;
  };
  const Case cases[] = {
      {1.0f, 40000.0f, 40000.0f},  // unity: untouched, not even saturated
      {0.5f, 1000.0f, 500.0f},
      {0.5f, 80000.0f, 32767.0f},
      {2.0f, 20000.0f, 32767.0f},
      {2.0f, -20000.0f, -32768.0f},
  };
  for (const auto& c : cases) {
    AudioBuffer buffer(16000, 1, 16000, 1, 16000);
    fill(buffer, c.in);
    AudioSamplesScaler scaler(c.gain);
    scaler.process(buffer);
    EXPECT_EQ(buffer.channel(0)[0], c.out) << c.gain << " " << c.in;
    EXPECT_EQ(buffer.channel(0)[159], c.out) << c.gain << " " << c.in;
  }
}

TEST(AudioSamplesScaler, RampsOverOneFramePerChannel) {
  AudioBuffer buffer(16000, 2, 16000, 2, 16000);
  fill(buffer, 1.0f);
  AudioSamplesScaler scaler(1.0f);
  scaler.set_gain(2.0f);
  scaler.process(buffer);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto ch = buffer.channel(c);
    EXPECT_FLOAT_EQ(ch[0], 1.00625f) << c;
    EXPECT_NEAR(ch[159], 2.0f, 1e-5f) << c;
    EXPECT_LE(ch[159], 2.0f);
    for (std::size_t i = 1; i < ch.size(); ++i) ASSERT_GE(ch[i], ch[i - 1]);
  }
  EXPECT_EQ(scaler.previous_gain(), 2.0f);
  fill(buffer, 1.0f);
  scaler.process(buffer);
  EXPECT_EQ(buffer.channel(1)[0], 2.0f);
  // A falling ramp stops at its target as well.
  scaler.set_gain(0.5f);
  fill(buffer, 1000.0f);
  scaler.process(buffer);
  EXPECT_NEAR(buffer.channel(0)[159], 500.0f, 0.01f);
  EXPECT_GE(buffer.channel(0)[159], 500.0f);
}

}  // namespace
}  // namespace tambrel::audio_samples_scaler
