#include "tambrel_ns/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tambrel_ns::fast_math {
namespace {

// The bit-pattern log2 is exact at powers of two up to its constant offset
// 127 − 126.942696, and within 0.09 of log2 everywhere.
TEST(FastMath, Log2FollowsTheBitPattern) {
  constexpr float kOffset = 127.0f - 126.942696f;
  for (float x : {0.25f, 0.5f, 1.0f, 2.0f, 1024.0f}) {
    EXPECT_NEAR(fast_log2(x), std::log2(x) + kOffset, 1e-4f) << x;
  }
  for (float x = 1.0f; x < 1e6f; x *= 1.37f) {
    EXPECT_NEAR(fast_log2(x), std::log2(x), 0.09f) << x;
  }
}

TEST(FastMath, ExpUsesTheApproximateLog2OfTen) {
  EXPECT_EQ(fast_exp(0.0f), 1.0f);
  // 2^(log10(e) × 3.3073044) ≈ 2.7066, below e.
  EXPECT_NEAR(fast_exp(1.0f), std::exp2(0.43429449f * 3.3073044f), 1e-6f);
  EXPECT_LT(fast_exp(1.0f), 2.71f);
  EXPECT_NEAR(fast_ln(std::exp(3.0f)), 3.0f * 1.0f + 0.0f, 0.07f);
  EXPECT_NEAR(fast_pow(5.0f, 0.0f), 1.0f, 0.0f);
  EXPECT_NEAR(fast_pow(8.0f, 1.0f), std::exp2(fast_log2(8.0f)), 0.0f);
}

}  // namespace
}  // namespace tambrel_ns::fast_math
