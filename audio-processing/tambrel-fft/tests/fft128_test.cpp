#include "tambrel_fft/fft128.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/testing/allocation_counter.h"
#include "fft128_stages.h"
#include "reference_dft.h"
#include "tambrel_fft/fft4g.h"

namespace tambrel_fft::fft128 {
namespace {

using Block = std::array<float, kSize>;

Block random_block(unsigned seed) {
  const std::vector<float> v = testing::random_floats(kSize, seed);
  Block b;
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

bool bitwise_equal(const Block& a, const Block& b) {
  return std::memcmp(a.data(), b.data(), sizeof(float) * kSize) == 0;
}

TEST(Fft128, ConstantTablesEqualFft4gTables) {
  const fft4g::Fft4g reference(128);
  const std::span<const float> w = reference.twiddles();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(fft128_neon::kTwiddles[i], w[i]) << i;
    EXPECT_EQ(fft128_neon::kRealTable[i], w[32 + i]) << i;
  }
}

TEST(Fft128, AgreesWithFft4gAndTheDoubleDft) {
  const fft4g::Fft4g reference(128);
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    Block a = random_block(seed);
    const std::vector<float> x(a.begin(), a.end());
    std::vector<float> b = x;
    forward(a);
    reference.rdft(b);
    double peak = 0.0;
    double err = 0.0;
    for (std::size_t i = 0; i < kSize; ++i) {
      peak = std::max(peak, static_cast<double>(std::abs(b[i])));
      err = std::max(err, static_cast<double>(std::abs(a[i] - b[i])));
    }
    EXPECT_LT(err / peak, 1e-6);

    testing::Spectrum want = testing::reference_dft(testing::real_signal(x), +1);
    double dft_err = std::max(std::abs(a[0] - want[0].real()), std::abs(a[1] - want[64].real()));
    for (std::size_t k = 1; k < 64; ++k) {
      dft_err = std::max(dft_err, std::abs(std::complex<double>(a[2 * k], a[2 * k + 1]) - want[k]));
    }
    EXPECT_LT(dft_err / peak, 1e-6);
  }
}

TEST(Fft128, InverseRoundTripsWithSixtyFour) {
  Block a = random_block(11);
  const std::vector<float> x(a.begin(), a.end());
  forward(a);
  inverse(a);
  EXPECT_LT(testing::relative_round_trip_error(std::vector<float>(a.begin(), a.end()), x, 64.0),
            1e-6);
}

// The vector stages keep the scalar twin's order of operations lane by lane, so the two
// forms agree to the last bit in both directions.
TEST(Fft128, VectorStagesEqualScalarTwinExactly) {
  for (unsigned seed = 100; seed < 140; ++seed) {
    SCOPED_TRACE(seed);
    Block v = random_block(seed);
    Block s = v;
    forward(v);
    scalar::forward(s);
    ASSERT_TRUE(bitwise_equal(v, s));
    Block vi = random_block(seed + 1000);
    Block si = vi;
    inverse(vi);
    scalar::inverse(si);
    ASSERT_TRUE(bitwise_equal(vi, si));
  }
}

TEST(Fft128, CallsDoNotAllocate) {
  Block a = random_block(5);
  const std::size_t before = base::testing::allocation_count();
  forward(a);
  inverse(a);
  scalar::forward(a);
  scalar::inverse(a);
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace tambrel_fft::fft128
