// After construction, no building block of this library allocates per call. The
// test binary's global operator new counts allocations (base_allocation_counter).
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "tambrel_common_audio/audio_util.h"
#include "tambrel_common_audio/cascaded_biquad_filter.h"
#include "tambrel_common_audio/channel_buffer.h"
#include "tambrel_common_audio/push_resampler.h"
#include "tambrel_common_audio/push_sinc_resampler.h"

namespace tambrel_common_audio {
namespace {

TEST(Allocation, NothingAllocatesPerCall) {
  PushSincResampler up(160, 480);
  PushSincResampler down(480, 160);
  PushSincResampler odd(441, 320);
  PushResampler<float> push(48000, 16000, 1);
  const std::vector<BiQuadCoefficients> sections = {
      {0.87735397f, -1.754684f, 0.87735397f, -1.8816873f, 0.8880585f},
      {1.0f, -1.9998101f, 1.0f, -1.9760355f, 0.97797084f}};
  CascadedBiQuadFilter filter(sections);
  ChannelBuffer buffer(480, 2, 3);
  std::vector<float> in(480, 0.25f);
  std::vector<float> out(480);

  const std::size_t before = base::testing::allocation_count();
  for (int call = 0; call < 5; ++call) {
    up.resample(std::span<const float>(in).first(160), out);
    down.resample(in, out);
    odd.resample(std::span<const float>(in).first(441), out);
    push.resample_mono(in, out);
    filter.process(in, out);
    filter.process_in_place(buffer.band(1, 2));
    float_to_float_s16_slice(in, out);
    float_s16_to_float_slice_inplace(buffer.channel(0));
    buffer.set_num_channels(1);
  }
  const std::size_t during = base::testing::allocation_count() - before;
  EXPECT_EQ(during, 0u);
  // The counter does see allocations.
  const std::size_t probe_before = base::testing::allocation_count();
  auto probe = std::make_unique<PushSincResampler>(160, 480);
  EXPECT_GT(base::testing::allocation_count(), probe_before);
}

}  // namespace
}  // namespace tambrel_common_audio
