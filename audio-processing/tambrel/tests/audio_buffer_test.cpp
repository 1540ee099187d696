#include "tambrel/audio_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "signals.h"

namespace tambrel::audio_buffer {
namespace {

TEST(AudioBuffer, SixteenKilohertzMonoRoundTrips) {
  AudioBuffer buffer(16000, 1, 16000, 1, 16000);
  EXPECT_EQ(buffer.num_bands(), 1u);
  EXPECT_FALSE(buffer.has_split_data());
  std::vector<float> in(160, 0.5f);
  const std::span<const float> src[] = {in};
  buffer.copy_from_float(src);
  EXPECT_EQ(buffer.channel(0)[17], 16384.0f);
  std::vector<float> out(160, 0.0f);
  const std::span<float> dest[] = {out};
  buffer.copy_to_float(1, dest);
  EXPECT_EQ(out[159], 0.5f);
}

TEST(AudioBuffer, BandCountFollowsTheBufferRate) {
  struct Case {
    std::size_t rate, frames, bands, split_frames;
  };
  const Case cases[] = {{16000, 160, 1, 160}, {32000, 320, 2, 160}, {48000, 480, 3, 160}, {44100, 441, 1, 441}};
  for (const auto& c : cases) {
    AudioBuffer buffer(c.rate, 1, c.rate, 1, c.rate);
    EXPECT_EQ(buffer.buffer_num_frames(), c.frames);
    EXPECT_EQ(buffer.num_bands(), c.bands);
    EXPECT_EQ(buffer.num_split_frames(), c.split_frames);
    EXPECT_EQ(buffer.has_split_data(), c.bands > 1);
  }
  EXPECT_DEATH(AudioBuffer(16000, 1, 16000, 0, 16000), "num_channels must be > 0");
}

TEST(AudioBuffer, DownmixAveragesOrPicksAChannel) {
  std::vector<float> left(480, 0.2f);
  std::vector<float> right(480, 0.4f);
  const std::span<const float> src[] = {left, right};
  AudioBuffer averaged(48000, 2, 48000, 1, 48000);
  averaged.copy_from_float(src);
  EXPECT_NEAR(averaged.channel(0)[100], 0.3f * 32768.0f, 0.01f);
  AudioBuffer picked(48000, 2, 48000, 1, 48000);
  picked.set_downmixing_to_specific_channel(0);
  picked.copy_from_float(src);
  EXPECT_EQ(picked.channel(0)[100], 0.2f * 32768.0f);
}

TEST(AudioBuffer, CopyOutUpmixesAndCopiesBetweenBuffers) {
  AudioBuffer buffer(16000, 1, 16000, 1, 16000);
  std::vector<float> in(160, -0.25f);
  const std::span<const float> src[] = {in};
  buffer.copy_from_float(src);
  std::array<std::vector<float>, 3> out{std::vector<float>(160), std::vector<float>(160),
                                        std::vector<float>(160)};
  const std::span<float> dest[] = {out[0], out[1], out[2]};
  buffer.copy_to_float(3, dest);
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(out[2][5], -0.25f);

  AudioBuffer stereo(16000, 2, 16000, 2, 16000);
  buffer.copy_to_buffer(stereo);
  EXPECT_EQ(stereo.channel(0)[3], -8192.0f);
  EXPECT_EQ(stereo.channel(1)[3], -8192.0f);
}

TEST(AudioBuffer, ResamplesBetweenStreamAndProcessingRates) {
  // 48 kHz stream, 16 kHz processing, 48 kHz out: a 1 kHz tone keeps its level.
  AudioBuffer buffer(48000, 1, 16000, 1, 48000);
  std::vector<float> out_all;
  std::vector<float> out(480);
  const std::span<float> dest[] = {out};
  for (std::size_t f = 0; f < 50; ++f) {
    const auto in = tambrel::testing::tone(1000.0, 48000.0, 0.5f, 480, f * 480);
    const std::span<const float> src[] = {in};
    buffer.copy_from_float(src);
    EXPECT_EQ(buffer.buffer_num_frames(), 160u);
    buffer.copy_to_float(1, dest);
    if (f >= 10) out_all.insert(out_all.end(), out.begin(), out.end());
  }
  const double rms = std::sqrt(tambrel::testing::energy(out_all.data(), out_all.size()) / double(out_all.size()));
  EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.2);
}

TEST(AudioBuffer, FramesAllocateNothing) {
  AudioBuffer buffer(48000, 2, 32000, 1, 48000);
  std::vector<float> left(480, 0.1f);
  std::vector<float> right(480, 0.3f);
  const std::span<const float> src[] = {left, right};
  std::vector<float> out(480);
  const std::span<float> dest[] = {out};
  AudioBuffer full_band(32000, 1, 32000, 1, 32000);
  const std::size_t before = base::testing::allocation_count();
  for (int i = 0; i < 10; ++i) {
    buffer.copy_from_float(src);
    buffer.split_into_frequency_bands();
    buffer.merge_frequency_bands();
    buffer.copy_to_float(1, dest);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace tambrel::audio_buffer
