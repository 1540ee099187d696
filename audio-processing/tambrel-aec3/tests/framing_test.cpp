// Frame-to-block regrouping and back: buffer levels, sample order, 64-sample latency.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tambrel_aec3/block_framer.h"
#include "tambrel_aec3/frame_blocker.h"

namespace tambrel_aec3 {
namespace {

// Two bands, two channels, so mixing up band and channel indices shows.
constexpr std::size_t kBands = 2;
constexpr std::size_t kChannels = 2;

float sample_value(std::size_t band, std::size_t channel, std::size_t n) {
  return static_cast<float>(n) + 10000.0f * static_cast<float>(band * kChannels + channel);
}

TEST(FramingTest, BlocksAndSubFramesKeepOrderWithA64SampleLatency) {
  frame_blocker::FrameBlocker blocker(kBands, kChannels);
  block_framer::BlockFramer framer(kBands, kChannels);
  Block block(kBands, kChannels);
  std::vector<std::vector<float>> sub(kBands * kChannels, std::vector<float>(kSubFrameLength));
  std::vector<std::span<float>> view(sub.begin(), sub.end());

  // Levels after each of the four sub-frames of two frames, and after the extra block.
  const std::array<std::size_t, 4> blocker_levels{16, 32, 48, 64};
  const std::array<std::size_t, 4> framer_levels{48, 32, 16, 0};
  std::size_t next_in = 0;
  std::size_t next_out = 0;
  std::size_t blocks = 0;
  for (std::size_t frame = 0; frame < 6; ++frame) {
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t b = 0; b < kBands; ++b) {
        for (std::size_t c = 0; c < kChannels; ++c) {
          for (std::size_t k = 0; k < kSubFrameLength; ++k) {
            sub[b * kChannels + c][k] = sample_value(b, c, next_in + k);
          }
        }
      }
      next_in += kSubFrameLength;
      blocker.insert_sub_frame_and_extract_block(view, block);
      ++blocks;
      framer.insert_block_and_extract_sub_frame(block, view);
      const std::size_t step = (frame % 2) * 2 + s;
      EXPECT_EQ(blocker.buffered(1, 1), blocker_levels[step]) << "frame " << frame;
      EXPECT_EQ(framer.buffered(1, 1), framer_levels[step]) << "frame " << frame;
      for (std::size_t b = 0; b < kBands; ++b) {
        for (std::size_t c = 0; c < kChannels; ++c) {
          for (std::size_t k = 0; k < kSubFrameLength; ++k) {
            const std::size_t n = next_out + k;
            const float expected = n < kBlockSize ? 0.0f : sample_value(b, c, n - kBlockSize);
            ASSERT_EQ(sub[b * kChannels + c][k], expected) << "b" << b << " c" << c << " n" << n;
          }
        }
      }
      next_out += kSubFrameLength;
    }
    EXPECT_EQ(blocker.is_block_available(), frame % 2 == 1);
    if (blocker.is_block_available()) {
      blocker.extract_block(block);
      ++blocks;
      framer.insert_block(block);
      EXPECT_EQ(blocker.buffered(0, 0), 0u);
      EXPECT_EQ(framer.buffered(0, 0), 64u);
    }
  }
  EXPECT_EQ(blocks, 15u);  // five blocks per two frames
}

}  // namespace
}  // namespace tambrel_aec3
