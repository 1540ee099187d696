// Float to 16-bit PCM for the xAI, DashScope, Qwen realtime and OpenAI providers.
#include "kivo_voice_provider/cloud_common.h"

#include <algorithm>
#include <cmath>

namespace kivo_voice_provider::cloud_common {

std::vector<std::uint8_t> f32_to_pcm_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (const float x : samples) {
    std::int32_t v = 0;
    if (!std::isnan(x)) {
      const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
      v = std::clamp(static_cast<std::int32_t>(scaled), std::int32_t{-32768}, std::int32_t{32767});
    }
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace kivo_voice_provider::cloud_common
