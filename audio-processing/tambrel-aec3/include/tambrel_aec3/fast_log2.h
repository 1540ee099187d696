// fast_log2: the bit-pattern base-2 logarithm used throughout the echo canceller.
#pragma once

#include <bit>
#include <cstdint>

namespace tambrel_aec3 {

// The float's bit pattern read as an integer, times 2^-23, minus 126.942696.
[[nodiscard]] inline float fast_log2(float x) {
  return static_cast<float>(std::bit_cast<std::uint32_t>(x)) * 1.1920929e-7f - 126.942696f;
}

}  // namespace tambrel_aec3
