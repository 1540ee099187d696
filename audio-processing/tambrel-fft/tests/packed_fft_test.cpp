#include "tambrel_fft/packed_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "reference_dft.h"

namespace tambrel_fft::packed_fft {
namespace {

using testing::Spectrum;

bool small_primes_only(std::size_t n) {
  for (std::size_t r : {2u, 3u, 5u}) {
    while (n % r == 0) n /= r;
  }
  return n == 1;
}

// Bins 0..n/2 of a Real spectrum in either order, or all n bins of a Complex one.
Spectrum unpack(const std::vector<float>& y, std::size_t n, FftType type, bool ordered) {
  if (type == FftType::Complex) {
    Spectrum s(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = {y[2 * k], y[2 * k + 1]};
    return s;
  }
  Spectrum s(n / 2 + 1);
  s[0] = y[0];
  s[n / 2] = ordered ? y[1] : y[n - 1];
  const std::size_t shift = ordered ? 0 : 1;
  for (std::size_t k = 1; k < n / 2; ++k) s[k] = {y[2 * k - shift], y[2 * k + 1 - shift]};
  return s;
}

std::vector<float> cosine(std::size_t n, double phase_turns) {
  std::vector<float> x(n);
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * static_cast<double>(j) /
                                           static_cast<double>(n) -
                                       2.0 * std::numbers::pi * phase_turns));
  }
  return x;
}

TEST(PackedFft, InvalidSizesStopWithTheirMessage) {
  struct Case {
    std::size_t n;
    FftType type;
    const char* message;
  };
  const Case cases[] = {
      {30, FftType::Real, "invalid FFT size 30 for Real"},
      {34, FftType::Real, "invalid FFT size 34 for Real"},
      {33, FftType::Real, "invalid FFT size 33 for Real"},
      {18, FftType::Complex, "invalid FFT size 18 for Complex"},
      {45, FftType::Complex, "invalid FFT size 45 for Complex"},
      {12, FftType::Complex, "invalid FFT size 12 for Complex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(PackedFft(c.n, c.type), c.message);
  }
}

TEST(PackedFft, FactorListsFollowTheTrialOrder) {
  struct Case {
    std::size_t n;
    FftType type;
    std::vector<std::int32_t> factors;
  };
  const Case cases[] = {
      {480, FftType::Real, {2, 4, 4, 3, 5}},
      {512, FftType::Real, {2, 4, 4, 4, 4}},
      {48, FftType::Real, {4, 4, 3}},
      {90, FftType::Real, {2, 3, 3, 5}},
      {16, FftType::Complex, {4, 4}},
      {120, FftType::Complex, {2, 5, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const PackedFft fft(c.n, c.type);
    EXPECT_EQ(std::vector<std::int32_t>(fft.factors().begin(), fft.factors().end()), c.factors);
    EXPECT_EQ(fft.factor_list()[0], static_cast<std::int32_t>(c.n));
    EXPECT_EQ(fft.factor_list()[1], static_cast<std::int32_t>(c.factors.size()));
    EXPECT_EQ(fft.create_buffer(),
              std::vector<float>(c.type == FftType::Real ? c.n : 2 * c.n, 0.0f));
  }
}

// Every valid size up to 512, both kinds and both orders, against a double-precision DFT;
// backward(forward(x)) = n x, and the input is left as it was.
TEST(PackedFft, MatchesDoubleDftForEveryValidSizeUpTo512) {
  double worst[2] = {0.0, 0.0};
  double worst_round_trip[2] = {0.0, 0.0};
  std::size_t sizes = 0;
  for (const FftType type : {FftType::Real, FftType::Complex}) {
    const int t = type == FftType::Real ? 0 : 1;
    for (std::size_t n = 2; n <= 512; ++n) {
      const bool valid = small_primes_only(n) &&
                         (type == FftType::Real ? n >= 32 && n % 2 == 0 : n >= 16 && n % 4 == 0);
      if (!valid) continue;
      ++sizes;
      PackedFft fft(n, type);
      const std::vector<float> x =
          testing::random_floats(fft.buffer_size(), static_cast<unsigned>(n * 2 + t));
      Spectrum input(n);
      for (std::size_t j = 0; j < n; ++j) {
        input[j] = type == FftType::Real ? std::complex<double>(x[j], 0.0)
                                         : std::complex<double>(x[2 * j], x[2 * j + 1]);
      }
      Spectrum want = testing::reference_dft(input, -1);
      if (type == FftType::Real) want.resize(n / 2 + 1);
      for (const bool ordered : {false, true}) {
        SCOPED_TRACE(::testing::Message() << fft_type_name(type) << " n=" << n
                                        << " ordered=" << ordered);
        std::vector<float> spectrum = fft.create_buffer();
        std::vector<float> back = fft.create_buffer();
        const std::vector<float> kept = x;
        fft.forward(x, spectrum, ordered);
        const double err = testing::relative_error(unpack(spectrum, n, type, ordered), want);
        EXPECT_LT(err, 1e-6);
        const std::vector<float> spectrum_kept = spectrum;
        fft.backward(spectrum, back, ordered);
        const double rt = testing::relative_round_trip_error(back, x, static_cast<double>(n));
        EXPECT_LT(rt, 1e-6);
        EXPECT_EQ(x, kept);
        EXPECT_EQ(spectrum, spectrum_kept);
        worst[t] = std::max(worst[t], err);
        worst_round_trip[t] = std::max(worst_round_trip[t], rt);
      }
    }
  }
  RecordProperty("max_relative_error_real", std::to_string(worst[0]));
  RecordProperty("max_relative_error_complex", std::to_string(worst[1]));
  std::printf("PackedFft %zu sizes up to 512: max relative error Real %.3g, Complex %.3g; "
              "round trip Real %.3g, Complex %.3g\n",
              sizes, worst[0], worst[1], worst_round_trip[0], worst_round_trip[1]);
}

// The vector passes (four lanes, and eight where AVX2 runs the fused pairs) keep the
// scalar passes' operations lane by lane: every valid size up to 1024, both kinds, both
// orders and both directions agree to the last bit, on random data and on data with
// signed zeros.
TEST(PackedFft, VectorPassesEqualScalarPassesExactly) {
  for (const FftType type : {FftType::Real, FftType::Complex}) {
    for (std::size_t n = 16; n <= 1024; ++n) {
      const bool valid = small_primes_only(n) &&
                         (type == FftType::Real ? n >= 32 && n % 2 == 0 : n >= 16 && n % 4 == 0);
      if (!valid) continue;
      PackedFft fft(n, type);
      for (const unsigned seed : {1u, 2u}) {
        std::vector<float> x = testing::random_floats(fft.buffer_size(), seed + static_cast<unsigned>(n));
        if (seed == 2) {
          for (std::size_t i = 0; i < x.size(); i += 3) x[i] = i % 2 == 0 ? -0.0f : 0.0f;
        }
        for (const bool ordered : {false, true}) {
          SCOPED_TRACE(::testing::Message() << fft_type_name(type) << " n=" << n
                                          << " ordered=" << ordered << " seed=" << seed);
          std::vector<float> v = fft.create_buffer();
          std::vector<float> s = fft.create_buffer();
          fft.forward(x, v, ordered);
          fft.forward_scalar(x, s, ordered);
          ASSERT_EQ(std::memcmp(v.data(), s.data(), v.size() * sizeof(float)), 0);
          fft.backward(x, v, ordered);
          fft.backward_scalar(x, s, ordered);
          ASSERT_EQ(std::memcmp(v.data(), s.data(), v.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

TEST(PackedFft, LongerInputIsReadUpToTheBufferSize) {
  PackedFft fft(32, FftType::Real);
  std::vector<float> x = testing::random_floats(40, 3);
  std::vector<float> a = fft.create_buffer();
  std::vector<float> b = fft.create_buffer();
  fft.forward(x, a, false);
  x.resize(32);
  fft.forward(x, b, false);
  EXPECT_EQ(a, b);
}

TEST(PackedFft, Size32LayoutEdgeValues) {
  PackedFft fft(32, FftType::Real);
  std::vector<float> canonical = fft.create_buffer();
  std::vector<float> internal = fft.create_buffer();
  const std::vector<float> cos1 = cosine(32, 0.0);
  fft.forward(cos1, canonical, true);
  fft.forward(cos1, internal, false);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(canonical[i], i == 2 ? 16.0f : 0.0f, 1e-5f) << i;
    EXPECT_NEAR(internal[i], i == 1 ? 16.0f : 0.0f, 1e-5f) << i;
  }
  // Same values, R(16) moved from position 1 to the end.
  EXPECT_EQ(internal[31], canonical[1]);
  for (std::size_t i = 1; i < 31; ++i) EXPECT_EQ(internal[i], canonical[i + 1]);

  const std::vector<float> sin1 = cosine(32, 0.25);  // cos(t - pi/2) = sin(t)
  fft.forward(sin1, canonical, true);
  fft.forward(sin1, internal, false);
  EXPECT_NEAR(canonical[3], -16.0f, 1e-5f);
  EXPECT_NEAR(internal[2], -16.0f, 1e-5f);
}

TEST(PackedFft, AutoCorrelationOfImpulseThroughConvolveAccumulate) {
  PackedFft fft(512, FftType::Real);
  std::vector<float> impulse = fft.create_buffer();
  impulse[0] = 1.0f;
  std::vector<float> spectrum = fft.create_buffer();
  std::vector<float> acc = fft.create_buffer();
  std::vector<float> out = fft.create_buffer();
  fft.forward(impulse, spectrum, false);
  fft.convolve_accumulate(spectrum, spectrum, acc, 1.0f / 512.0f);
  fft.backward(acc, out, false);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_NEAR(out[i], i == 0 ? 1.0f : 0.0f, 1e-6f) << i;
}

// The products are rounded before scaling and adding: the results equal the same float
// expression written out, bit for bit.
TEST(PackedFft, ConvolveAccumulateRoundsEachProduct) {
  for (const FftType type : {FftType::Real, FftType::Complex}) {
    SCOPED_TRACE(fft_type_name(type));
    const PackedFft fft(32, type);
    const std::size_t size = fft.buffer_size();
    const std::vector<float> a = testing::random_floats(size, 1);
    const std::vector<float> b = testing::random_floats(size, 2);
    std::vector<float> ab = testing::random_floats(size, 3);
    std::vector<float> want = ab;
    const float s = 0.37f;
    std::size_t first = 0;
    std::size_t last = size;
    if (type == FftType::Real) {
      want[0] += s * (a[0] * b[0]);
      want[31] += s * (a[31] * b[31]);
      first = 1;
      last = 31;
    }
    for (std::size_t i = first; i < last; i += 2) {
      const float re = a[i] * b[i] - a[i + 1] * b[i + 1];
      const float im = a[i + 1] * b[i] + a[i] * b[i + 1];
      want[i] += s * re;
      want[i + 1] += s * im;
    }
    fft.convolve_accumulate(a, b, ab, s);
    EXPECT_EQ(ab, want);
  }
}

TEST(PackedFft, WrongBufferLengthsStop) {
  PackedFft fft(32, FftType::Real);
  std::vector<float> ok = fft.create_buffer();
  std::vector<float> other = fft.create_buffer();
  std::vector<float> short_buffer(31);
  std::vector<float> long_buffer(33);
  EXPECT_DEATH(fft.forward(short_buffer, ok, false), "FFT input length must be at least 32");
  EXPECT_DEATH(fft.forward(ok, long_buffer, true), "FFT output length must be 32");
  EXPECT_DEATH(fft.backward(ok, short_buffer, false), "FFT output length must be 32");
  EXPECT_DEATH(fft.forward(ok, ok, false), "must not overlap");
  EXPECT_DEATH(fft.convolve_accumulate(ok, short_buffer, other, 1.0f),
               "convolve_accumulate buffers must hold 32 floats");
}

TEST(PackedFft, CallsDoNotAllocateAfterConstruction) {
  PackedFft real(480, FftType::Real);
  PackedFft complex(240, FftType::Complex);
  std::vector<float> x = testing::random_floats(480, 9);
  std::vector<float> y = real.create_buffer();
  std::vector<float> acc = real.create_buffer();
  std::vector<float> cx = testing::random_floats(480, 10);
  std::vector<float> cy = complex.create_buffer();
  const std::size_t before = base::testing::allocation_count();
  for (const bool ordered : {false, true}) {
    real.forward(x, y, ordered);
    real.backward(y, x, ordered);
    complex.forward(cx, cy, ordered);
    complex.backward(cy, cx, ordered);
  }
  real.convolve_accumulate(y, y, acc, 1.0f);
  EXPECT_EQ(base::testing::allocation_count(), before);
  // The counter does see allocations: a new buffer is one.
  const std::vector<float> probe = real.create_buffer();
  EXPECT_EQ(base::testing::allocation_count(), before + 1);
}

}  // namespace
}  // namespace tambrel_fft::packed_fft
