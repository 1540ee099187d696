// Bit-pattern approximations of log2, ln, exp and pow.
#include "tambrel_ns/fast_math.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tambrel_ns::fast_math {

float fast_log2(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  constexpr float kOffset = std::bit_cast<float>(std::uint32_t{0xC2FDE2A9u});  // −126.942696
  return static_cast<float>(bits) * 1.1920929e-7f + kOffset;
}

float fast_ln(float x) { return fast_log2(x) * 0.69314718f; }

float fast_exp(float x) { return std::exp2((x * 0.43429449f) * 3.3073044f); }

float fast_pow(float b, float p) { return std::exp2(p * fast_log2(b)); }

}  // namespace tambrel_ns::fast_math
