// The kernels against plain models of their fixed summation orders (bit for bit),
// the cases where the two forms must differ, and the length checks.
#include "tambrel_simd/simd_backend.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tambrel_simd {
namespace {

constexpr SimdBackend kBoth[] = {SimdBackend::scalar, SimdBackend::vector4};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values spread over many binades, so that a change of summation order shows.
std::vector<float> wide_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> v(n);
  for (auto& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  return v;
}

void expect_same_bits(float expected, float actual) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(expected), std::bit_cast<std::uint32_t>(actual))
      << "expected " << expected << ", got " << actual;
}

// Plain models of the orders the kernels promise.
float model_dot(SimdBackend backend, const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  if (backend == SimdBackend::scalar) {
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
  }
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::size_t groups = n / 4 * 4;
  for (std::size_t i = 0; i < groups; ++i) lane[i % 4] += a[i] * b[i];
  float s = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (std::size_t i = groups; i < n; ++i) s += a[i] * b[i];
  return s;
}

float model_convolve(SimdBackend backend, const std::vector<float>& x,
                     const std::vector<float>& k1, const std::vector<float>& k2, double f) {
  const std::size_t n = x.size();
  if (backend == SimdBackend::scalar) {
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s1 += x[i] * k1[i];
      s2 += x[i] * k2[i];
    }
    return static_cast<float>((1.0 - f) * double{s1} + f * double{s2});
  }
  const float ff = static_cast<float>(f);
  const float g = 1.0f - ff;
  float l1[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float l2[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const std::size_t groups = n / 4 * 4;
  for (std::size_t i = 0; i < groups; ++i) {
    l1[i % 4] += x[i] * k1[i];
    l2[i % 4] += x[i] * k2[i];
  }
  float lane[4];
  for (int j = 0; j < 4; ++j) lane[j] = l1[j] * g + l2[j] * ff;
  float s = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (std::size_t i = groups; i < n; ++i) s += (g * x[i]) * k1[i] + (x[i] * ff) * k2[i];
  return s;
}

TEST(SimdBackend, DotProductKeepsEachFormsOrder) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 32u, 33u, 95u}) {
    const auto a = wide_values(n, 1 + static_cast<std::uint32_t>(n));
    const auto b = wide_values(n, 100 + static_cast<std::uint32_t>(n));
    for (SimdBackend backend : kBoth) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " vector=" << (backend == SimdBackend::vector4));
      expect_same_bits(model_dot(backend, a, b), dot_product(backend, a, b));
    }
  }
}

TEST(SimdBackend, DotProductFormsDifferWhereTheOrderMatters) {
  // In order, the 1 is absorbed by 1e8 before -1e8 cancels it; the lanes pair
  // 1e8 with -1e8 (lanes 0 and 2) and keep both ones.
  const std::vector<float> a = {1e8f, 1.0f, -1e8f, 1.0f};
  const std::vector<float> ones(4, 1.0f);
  EXPECT_EQ(dot_product(SimdBackend::scalar, a, ones), 1.0f);
  EXPECT_EQ(dot_product(SimdBackend::vector4, a, ones), 2.0f);
  // Length 7: one group of four and three single elements.
  const std::vector<float> b = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
  EXPECT_EQ(dot_product(SimdBackend::vector4, b, b), 140.0f);
  EXPECT_EQ(dot_product(SimdBackend::scalar, b, b), 140.0f);
}

TEST(SimdBackend, DotProductOfEmptySequencesIsZero) {
  const std::vector<float> empty;
  for (SimdBackend backend : kBoth) EXPECT_EQ(dot_product(backend, empty, empty), 0.0f);
  // The in-order sum starts at -0, the lanes at +0.
  EXPECT_TRUE(std::signbit(dot_product(SimdBackend::scalar, empty, empty)));
  EXPECT_FALSE(std::signbit(dot_product(SimdBackend::vector4, empty, empty)));
}

TEST(SimdBackend, ConvolveSincKeepsEachFormsOrder) {
  for (std::size_t n : {0u, 3u, 4u, 7u, 32u, 34u}) {
    const auto x = wide_values(n, 7 + static_cast<std::uint32_t>(n));
    const auto k1 = wide_values(n, 70 + static_cast<std::uint32_t>(n));
    const auto k2 = wide_values(n, 700 + static_cast<std::uint32_t>(n));
    // 0.1 is not a float: the vector form rounds it first, the scalar form does not.
    for (double f : {0.0, 0.1, 0.4375, 0.999, 1.0}) {
      for (SimdBackend backend : kBoth) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " f=" << f
                                        << " vector=" << (backend == SimdBackend::vector4));
        expect_same_bits(model_convolve(backend, x, k1, k2, f),
                         convolve_sinc(backend, x, k1, k2, f));
      }
    }
  }
}

TEST(SimdBackend, ConvolveSincAtTheEndsOfTheFactorIsOneKernel) {
  const auto x = wide_values(32, 5);
  const auto k1 = wide_values(32, 6);
  const auto k2 = wide_values(32, 8);
  for (SimdBackend backend : kBoth) {
    const float d1 = dot_product(backend, x, k1);
    const float d2 = dot_product(backend, x, k2);
    EXPECT_NEAR(convolve_sinc(backend, x, k1, k2, 0.0), d1, 1e-5f * (1.0f + std::abs(d1)));
    EXPECT_NEAR(convolve_sinc(backend, x, k1, k2, 1.0), d2, 1e-5f * (1.0f + std::abs(d2)));
  }
}

TEST(SimdBackend, ElementWiseOperationsAgreeInBothForms) {
  const std::size_t n = 11;  // two groups and three single elements
  auto re = wide_values(n, 11);
  auto im = wide_values(n, 12);
  re[5] = -2.0f;  // a negative square root gives NaN
  for (SimdBackend backend : kBoth) {
    std::vector<float> power(n);
    power_spectrum(backend, re, im, power);
    for (std::size_t k = 0; k < n; ++k) expect_same_bits(re[k] * re[k] + im[k] * im[k], power[k]);

    std::vector<float> root = re;
    elementwise_sqrt(backend, root);
    for (std::size_t k = 0; k < n; ++k) {
      if (re[k] < 0.0f) {
        EXPECT_TRUE(std::isnan(root[k]));
      } else {
        expect_same_bits(std::sqrt(re[k]), root[k]);
      }
    }

    std::vector<float> acc = im;
    elementwise_accumulate(backend, re, acc);
    for (std::size_t k = 0; k < n; ++k) expect_same_bits(im[k] + re[k], acc[k]);
  }
}

TEST(SimdBackend, ElementWiseMax) {
  // Ordinary values and signed zeros: both forms, in a group and in the tail.
  const std::vector<float> a = {1.0f, -0.0f, 0.0f, -0.0f, -3.0f, -0.0f, 0.0f, 2.5f, 5.0f};
  const std::vector<float> b = {2.0f, 0.0f, -0.0f, -0.0f, -4.0f, 0.0f, -0.0f, 2.5f, -5.0f};
  const std::vector<float> want = {2.0f, 0.0f, 0.0f, -0.0f, -3.0f, 0.0f, 0.0f, 2.5f, 5.0f};
  for (SimdBackend backend : kBoth) {
    std::vector<float> out(a.size());
    elementwise_max(backend, a, b, out);
    for (std::size_t k = 0; k < a.size(); ++k) expect_same_bits(want[k], out[k]);
  }

  // One NaN operand: a vector group gives NaN, the scalar form and the tail the number.
  std::vector<float> x(8, 0.0f);
  std::vector<float> y(8, 0.0f);
  x[0] = kNaN;
  y[0] = 1.0f;
  y[1] = kNaN;
  x[1] = 1.0f;
  std::vector<float> out(8);
  elementwise_max(SimdBackend::vector4, x, y, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_TRUE(std::isnan(out[1]));
  elementwise_max(SimdBackend::scalar, x, y, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);

  std::vector<float> tail_a(7, 0.0f);
  std::vector<float> tail_b(7, 0.0f);
  tail_a[6] = kNaN;
  tail_b[6] = 1.0f;
  std::vector<float> tail_out(7);
  for (SimdBackend backend : kBoth) {
    elementwise_max(backend, tail_a, tail_b, tail_out);
    EXPECT_EQ(tail_out[6], 1.0f);
  }
}

struct ComplexCase {
  const char* name;
  bool standard;
};

TEST(SimdBackend, ComplexMultiplyAccumulateKeepsEachFormsOrder) {
  const std::size_t n = 10;
  const auto ar = wide_values(n, 21);
  const auto ai = wide_values(n, 22);
  const auto br = wide_values(n, 23);
  const auto bi = wide_values(n, 24);
  const auto acc_re0 = wide_values(n, 25);
  const auto acc_im0 = wide_values(n, 26);
  for (const ComplexCase c : {ComplexCase{"conjugate", false}, ComplexCase{"standard", true}}) {
    for (SimdBackend backend : kBoth) {
      SCOPED_TRACE(testing::Message() << c.name << " vector=" << (backend == SimdBackend::vector4));
      auto acc_re = acc_re0;
      auto acc_im = acc_im0;
      if (c.standard) {
        complex_multiply_accumulate_standard(backend, ar, ai, br, bi, acc_re, acc_im);
      } else {
        complex_multiply_accumulate(backend, ar, ai, br, bi, acc_re, acc_im);
      }
      const std::size_t groups = backend == SimdBackend::vector4 ? n / 4 * 4 : 0;
      for (std::size_t k = 0; k < n; ++k) {
        float re = acc_re0[k];
        float im = acc_im0[k];
        const bool lane = k < groups;
        if (!c.standard && lane) {
          re = (ar[k] * br[k] + re) + ai[k] * bi[k];
          im = (ar[k] * bi[k] + im) - ai[k] * br[k];
        } else if (!c.standard) {
          re = re + (ar[k] * br[k] + ai[k] * bi[k]);
          im = (ar[k] * bi[k] - ai[k] * br[k]) + im;
        } else if (lane) {
          re = (ar[k] * br[k] + re) - ai[k] * bi[k];
          im = ai[k] * br[k] + (ar[k] * bi[k] + im);
        } else {
          re = re + (ar[k] * br[k] - ai[k] * bi[k]);
          im = (ai[k] * br[k] + ar[k] * bi[k]) + im;
        }
        expect_same_bits(re, acc_re[k]);
        expect_same_bits(im, acc_im[k]);
      }
    }
  }
}

TEST(SimdBackend, ComplexMultiplyAccumulateConjugatesTheFirstOperand) {
  // a = b = i in every element (a group of four and a tail of one).
  const std::vector<float> zero(5, 0.0f);
  const std::vector<float> one(5, 1.0f);
  for (SimdBackend backend : kBoth) {
    std::vector<float> re(5, 10.0f);
    std::vector<float> im(5, 20.0f);
    complex_multiply_accumulate(backend, zero, one, zero, one, re, im);
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(re[k], 11.0f);
      EXPECT_EQ(im[k], 20.0f);
    }
    complex_multiply_accumulate_standard(backend, zero, one, zero, one, re, im);
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(re[k], 10.0f);
      EXPECT_EQ(im[k], 20.0f);
    }
  }
}

TEST(SimdBackend, EmptySequencesLeaveOutputsUnchanged) {
  std::vector<float> out = {42.0f};
  const std::span<const float> none;
  const std::span<float> no_out;
  for (SimdBackend backend : kBoth) {
    power_spectrum(backend, none, none, no_out);
    elementwise_max(backend, none, none, no_out);
    elementwise_sqrt(backend, no_out);
    elementwise_accumulate(backend, none, no_out);
    complex_multiply_accumulate(backend, none, none, none, none, no_out, no_out);
    complex_multiply_accumulate_standard(backend, none, none, none, none, no_out, no_out);
    EXPECT_EQ(convolve_sinc(backend, none, out, out, 0.5), 0.0f);
  }
  EXPECT_EQ(out[0], 42.0f);
}

// Every kernel's vector4 form at both lane widths, over lengths that end in a group of
// eight, a group of four and single elements, with NaN operands for the maximum.
TEST(SimdBackend, BothLaneWidthsGiveTheSameBits) {
  const LaneWidth chosen = lane_width();
  struct Outputs {
    std::vector<float> values;
    void add(float v) { values.push_back(v); }
    void add(const std::vector<float>& v) { values.insert(values.end(), v.begin(), v.end()); }
  };
  const auto run = [](LaneWidth width, std::size_t n) {
    set_lane_width(width);
    const auto a = wide_values(n, 31);
    const auto b = wide_values(n, 32);
    const auto c = wide_values(n, 33);
    auto d = wide_values(n, 34);
    if (n > 9) d[9] = kNaN;
    if (n > 2) d[n - 1] = kNaN;
    Outputs out;
    const SimdBackend v = SimdBackend::vector4;
    out.add(dot_product(v, a, b));
    out.add(convolve_sinc(v, a, b, c, 0.3125));
    std::vector<float> o(n);
    power_spectrum(v, a, b, o);
    out.add(o);
    elementwise_max(v, a, d, o);
    out.add(o);
    std::vector<float> root = c;
    elementwise_sqrt(v, root);
    out.add(root);
    std::vector<float> acc = a;
    elementwise_accumulate(v, b, acc);
    out.add(acc);
    std::vector<float> re = c;
    std::vector<float> im = d;
    complex_multiply_accumulate(v, a, b, c, a, re, im);
    complex_multiply_accumulate_standard(v, b, c, a, d, re, im);
    out.add(re);
    out.add(im);
    return out.values;
  };
  for (std::size_t n = 0; n <= 41; ++n) {
    SCOPED_TRACE(n);
    const auto narrow = run(LaneWidth::sse2, n);
    const auto wide = run(LaneWidth::avx2, n);
    ASSERT_EQ(narrow.size(), wide.size());
    for (std::size_t k = 0; k < narrow.size(); ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(narrow[k]), std::bit_cast<std::uint32_t>(wide[k]))
          << "value " << k;
    }
  }
  set_lane_width(chosen);
}

TEST(SimdBackendDeathTest, ShortSequencesStopTheProgram) {
  const std::vector<float> four(4, 1.0f);
  const std::vector<float> three(3, 1.0f);
  std::vector<float> out(4);
  EXPECT_DEATH((void)dot_product(SimdBackend::vector4, four, three),
               "dot_product: b shorter than the count \\(3 < 4\\)");
  EXPECT_DEATH((void)convolve_sinc(SimdBackend::scalar, four, four, three, 0.5),
               "convolve_sinc: k2 shorter");
  EXPECT_DEATH(power_spectrum(SimdBackend::vector4, three, four, out), "power_spectrum: re shorter");
  EXPECT_DEATH(elementwise_accumulate(SimdBackend::scalar, three, out),
               "elementwise_accumulate: x shorter");
  std::vector<float> short_im(3);
  EXPECT_DEATH(complex_multiply_accumulate(SimdBackend::vector4, four, four, four, four, out,
                                           short_im),
               "complex_multiply_accumulate: acc_im shorter");
}

}  // namespace
}  // namespace tambrel_simd
