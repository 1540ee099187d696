// ChannelBuffer layout, channel-count changes and the creation checks.
#include "tambrel_common_audio/channel_buffer.h"

#include <gtest/gtest.h>

namespace tambrel_common_audio {
namespace {

TEST(ChannelBuffer, BandsLieOneAfterAnotherInsideEachChannel) {
  ChannelBuffer buffer(480, 2, 3);
  EXPECT_EQ(buffer.num_frames(), 480u);
  EXPECT_EQ(buffer.num_frames_per_band(), 160u);
  EXPECT_EQ(buffer.num_channels(), 2u);
  EXPECT_EQ(buffer.num_bands(), 3u);
  for (float v : buffer.channel(1)) EXPECT_EQ(v, 0.0f);

  const float* base = buffer.channel(0).data();
  EXPECT_EQ(buffer.band(0, 2).data() - base, 320);
  EXPECT_EQ(buffer.band(0, 2).size(), 160u);
  EXPECT_EQ(buffer.channel(1).data() - base, 480);
  EXPECT_EQ(buffer.band(1, 1).data() - base, 640);

  buffer.band(1, 1)[0] = 7.0f;
  EXPECT_EQ(buffer.channel(1)[160], 7.0f);

  ChannelBuffer one_band(160, 1, 1);
  EXPECT_EQ(one_band.band(0, 0).data(), one_band.channel(0).data());
  EXPECT_EQ(one_band.band(0, 0).size(), 160u);
}

TEST(ChannelBuffer, LoweringTheChannelCountKeepsTheOtherChannels) {
  ChannelBuffer buffer(160, 2, 1);
  buffer.channel(1)[5] = 3.5f;
  buffer.set_num_channels(1);
  EXPECT_EQ(buffer.num_channels(), 1u);
  EXPECT_EQ(buffer.num_allocated_channels(), 2u);
  buffer.set_num_channels(2);
  EXPECT_EQ(buffer.num_channels(), 2u);
  EXPECT_EQ(buffer.channel(1)[5], 3.5f);
}

TEST(ChannelBufferDeathTest, ChecksSizesAndIndices) {
  EXPECT_DEATH(ChannelBuffer(481, 1, 3),
               "num_frames \\(481\\) must be divisible by num_bands \\(3\\)");
  EXPECT_DEATH(ChannelBuffer(480, 0, 0), "num_bands must be > 0");
  EXPECT_DEATH(ChannelBuffer(480, 0, 1), "num_channels must be > 0");
  ChannelBuffer buffer(160, 2, 2);
  EXPECT_DEATH(buffer.set_num_channels(3), "num_channels \\(3\\) exceeds allocated \\(2\\)");
  EXPECT_DEATH(buffer.set_num_channels(0), "num_channels must be > 0");
  EXPECT_DEATH((void)buffer.channel(2), "channel index 2 out of range");
  EXPECT_DEATH((void)buffer.band(0, 2), "band index 2 out of range");
}

}  // namespace
}  // namespace tambrel_common_audio
