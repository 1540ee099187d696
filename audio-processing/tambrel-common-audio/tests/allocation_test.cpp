// After construction, no building block of this library allocates per call. The
// test binary's global operator new counts allocations on this thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tambrel_common_audio/audio_util.h"
#include "tambrel_common_audio/cascaded_biquad_filter.h"
#include "tambrel_common_audio/channel_buffer.h"
#include "tambrel_common_audio/push_resampler.h"
#include "tambrel_common_audio/push_sinc_resampler.h"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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

  const std::size_t before = allocations;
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
  const std::size_t during = allocations - before;
  EXPECT_EQ(during, 0u);
  // The counter does see allocations.
  const std::size_t probe_before = allocations;
  auto probe = std::make_unique<PushSincResampler>(160, 480);
  EXPECT_GT(allocations, probe_before);
}

}  // namespace
}  // namespace tambrel_common_audio
