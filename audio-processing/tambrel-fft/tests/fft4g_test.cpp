#include "tambrel_fft/fft4g.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "reference_dft.h"

namespace tambrel_fft::fft4g {
namespace {

using testing::Spectrum;

// Bins 0..n/2 of a packed spectrum (a[1] holds the real Nyquist term).
Spectrum unpack(const std::vector<float>& a) {
  const std::size_t n = a.size();
  Spectrum s(n / 2 + 1);
  s[0] = a[0];
  s[n / 2] = a[1];
  for (std::size_t k = 1; k < n / 2; ++k) s[k] = {a[2 * k], a[2 * k + 1]};
  return s;
}

TEST(Fft4g, InvalidSizesStopWithTheirMessage) {
  EXPECT_DEATH(Fft4g{1}, "FFT size must be >= 2, got 1");
  EXPECT_DEATH(Fft4g{0}, "FFT size must be >= 2, got 0");
  EXPECT_DEATH(Fft4g{96}, "FFT size must be a power of 2, got 96");
}

TEST(Fft4g, WrongInputLengthStops) {
  const Fft4g fft(256);
  std::vector<float> short_input(255);
  EXPECT_DEATH(fft.rdft(short_input), "input length must be 256");
  std::vector<float> long_input(257);
  EXPECT_DEATH(fft.irdft(long_input), "input length must be 256");
}

TEST(Fft4g, SmallestSizesWorkWithZeroTables) {
  for (const std::size_t n : {2u, 4u}) {
    SCOPED_TRACE(n);
    const Fft4g fft(n);
    for (const float w : fft.twiddles()) EXPECT_EQ(w, 0.0f);
    std::vector<float> a = {1.0f, -2.0f, 3.0f, 5.0f};
    a.resize(n);
    const std::vector<float> x = a;
    fft.rdft(a);
    Spectrum want = testing::reference_dft(testing::real_signal(x), +1);
    want.resize(n / 2 + 1);
    EXPECT_LT(testing::relative_error(unpack(a), want), 1e-6);
    fft.irdft(a);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(a[i], static_cast<float>(n / 2) * x[i]);
  }
}

TEST(Fft4g, TablesFollowTheirConstruction) {
  const Fft4g f256(256);
  EXPECT_EQ(std::vector<std::size_t>(f256.bit_reversal_index().begin(),
                                     f256.bit_reversal_index().end()),
            (std::vector<std::size_t>{0, 128, 64, 192, 32, 160, 96, 224}));
  EXPECT_FALSE(f256.four_step_permutation());
  const Fft4g f128(128);
  EXPECT_EQ(std::vector<std::size_t>(f128.bit_reversal_index().begin(),
                                     f128.bit_reversal_index().end()),
            (std::vector<std::size_t>{0, 64, 32, 96}));
  EXPECT_TRUE(f128.four_step_permutation());

  const std::span<const float> w = f256.twiddles();
  ASSERT_EQ(w.size(), 128u);
  const float delta = 0.7853982f / 32.0f;
  const float cos45 = std::cos(0.7853982f);
  // Complex-stage part (bit-reversed): entry 0 is 1, entry 1 the eighth turn.
  EXPECT_EQ(w[0], 1.0f);
  EXPECT_EQ(w[1], 0.0f);
  EXPECT_EQ(w[2], cos45);
  EXPECT_EQ(w[3], cos45);
  // Real-spectrum part after n/4 entries.
  const std::span<const float> c = w.subspan(64);
  EXPECT_EQ(c[0], cos45);
  EXPECT_EQ(c[32], 0.5f * cos45);
  EXPECT_EQ(c[1], 0.5f * std::cos(delta));
  EXPECT_EQ(c[63], 0.5f * std::sin(delta));
  // Below 16 the complex-stage part stays zero; below 8 the whole table.
  const Fft4g f8(8);
  EXPECT_EQ(f8.twiddles()[0], 0.0f);
  EXPECT_EQ(f8.twiddles()[2], cos45);
}

TEST(Fft4g, ImpulseGivesFlatSpectrum) {
  const Fft4g fft(256);
  std::vector<float> a(256, 0.0f);
  a[0] = 1.0f;
  fft.rdft(a);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[1], 1.0f);
  for (std::size_t k = 1; k < 128; ++k) {
    EXPECT_FLOAT_EQ(a[2 * k], 1.0f) << k;
    EXPECT_FLOAT_EQ(a[2 * k + 1], 0.0f) << k;
  }
}

TEST(Fft4g, SineLandsPositiveInBinOne) {
  const Fft4g fft(256);
  std::vector<float> a(256);
  for (std::size_t j = 0; j < 256; ++j) {
    a[j] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(j) / 256.0));
  }
  fft.rdft(a);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_NEAR(a[i], i == 3 ? 128.0f : 0.0f, 2e-4f) << i;
  }
}

TEST(Fft4g, MatchesDoubleDftAndRoundTripsWithHalfN) {
  double worst = 0.0;
  double worst_round_trip = 0.0;
  for (std::size_t n = 2; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    const Fft4g fft(n);
    const std::vector<float> x = testing::random_floats(n, static_cast<unsigned>(n));
    std::vector<float> a = x;
    fft.rdft(a);
    Spectrum want = testing::reference_dft(testing::real_signal(x), +1);
    want.resize(n / 2 + 1);
    const double err = testing::relative_error(unpack(a), want);
    EXPECT_LT(err, 1e-6);
    fft.irdft(a);
    const double rt = testing::relative_round_trip_error(a, x, static_cast<double>(n / 2));
    EXPECT_LT(rt, 1e-6);
    worst = std::max(worst, err);
    worst_round_trip = std::max(worst_round_trip, rt);
  }
  RecordProperty("max_relative_error", std::to_string(worst));
  std::printf("Fft4g 2..4096: max relative error %.3g, round trip %.3g\n", worst,
              worst_round_trip);
}

// The vector stages (four lanes, eight under AVX2) keep the scalar stages' operations lane
// by lane: both directions agree to the last bit for every size, on random data and on
// values with signed zeros.
TEST(Fft4g, VectorStagesEqualScalarStagesExactly) {
  for (std::size_t n = 4; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    const Fft4g fft(n);
    for (unsigned seed = 1; seed <= 4; ++seed) {
      std::vector<float> x = testing::random_floats(n, seed * 31u + static_cast<unsigned>(n));
      if (seed == 4) {
        for (std::size_t i = 0; i < n; ++i) x[i] = i % 3 == 0 ? -0.0f : (i % 3 == 1 ? 0.0f : x[i]);
      }
      std::vector<float> v = x;
      std::vector<float> s = x;
      fft.rdft(v);
      fft.rdft_scalar(s);
      ASSERT_EQ(std::memcmp(v.data(), s.data(), n * sizeof(float)), 0);
      fft.irdft(v);
      fft.irdft_scalar(s);
      ASSERT_EQ(std::memcmp(v.data(), s.data(), n * sizeof(float)), 0);
    }
  }
}

TEST(Fft4g, CallsDoNotAllocate) {
  const Fft4g fft(256);
  std::vector<float> a = testing::random_floats(256, 7);
  const std::size_t before = base::testing::allocation_count();
  for (int i = 0; i < 10; ++i) {
    fft.rdft(a);
    fft.irdft(a);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace tambrel_fft::fft4g
