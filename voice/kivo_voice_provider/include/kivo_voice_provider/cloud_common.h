// Helpers shared by the cloud providers: float samples to 16-bit PCM bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kivo_voice_provider::cloud_common {

// Two little-endian bytes per sample: clamp to [-1, 1], times 32767, truncate toward
// zero (NaN gives 0). The output range is -32767 ... 32767.
[[nodiscard]] std::vector<std::uint8_t> f32_to_pcm_bytes(std::span<const float> samples);

}  // namespace kivo_voice_provider::cloud_common
