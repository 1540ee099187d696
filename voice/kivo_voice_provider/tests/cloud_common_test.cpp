#include "kivo_voice_provider/cloud_common.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_provider/volcengine/ws_asr.h"

namespace kivo_voice_provider {
namespace {

std::vector<std::int16_t> as_i16(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

TEST(PcmConversion, F32ToPcmBytesClampsBeforeScaling) {
  EXPECT_TRUE(cloud_common::f32_to_pcm_bytes({}).empty());
  const std::vector<float> in{0.5f, -0.5f, 1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
  const auto bytes = cloud_common::f32_to_pcm_bytes(in);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00}));
}

TEST(PcmConversion, SamplesToPcm16leClampsAfterScaling) {
  const std::vector<float> in{0.5f, -1.0f, -1.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(as_i16(volcengine::ws_asr::samples_to_pcm16le(in)),
            (std::vector<std::int16_t>{16383, -32767, -32768, 32767, 0}));
}

}  // namespace
}  // namespace kivo_voice_provider
