// Scalar and 4-lane forms of the vector kernels. The 4-lane form is written with
// SSE2 intrinsics (the x86-64 baseline), and again with AVX2 for processors that have
// it: eight elements per instruction, the reductions still adding into four lane sums
// in group order. On 64-bit Arm it is written with NEON intrinsics. Other processors
// get a portable 4-lane form; all keep exactly the same lane-wise order of operations.
#include "tambrel_simd/simd_backend.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TAMBREL_SIMD_AVX2 1
#define TAMBREL_AVX2 [[gnu::target("avx2")]]
#else
#define TAMBREL_AVX2
#endif

namespace tambrel_simd {
namespace {

bool has_avx2() {
#if defined(TAMBREL_SIMD_AVX2)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

LaneWidth initial_width() {
  const char* forced = std::getenv("MURMEX_SIMD");
  if (forced != nullptr && std::string_view(forced) == "sse2") return LaneWidth::sse2;
  return has_avx2() ? LaneWidth::avx2 : LaneWidth::sse2;
}

// Set when the program starts; until then (other static initialisers) it reads as
// sse2, the zero value.
std::atomic<LaneWidth> width_choice{initial_width()};

[[maybe_unused]] bool wide() { return width_choice.load(std::memory_order_relaxed) == LaneWidth::avx2; }

[[noreturn, gnu::cold, gnu::noinline]] void too_short(const char* operation, const char* name,
                                                      std::size_t have, std::size_t need) {
  base::panic(std::string(operation) + ": " + name + " shorter than the count (" +
              std::to_string(have) + " < " + std::to_string(need) + ")");
}

inline void require(const char* operation, const char* name, std::size_t have,
                    std::size_t need) {
  if (have < need) [[unlikely]] too_short(operation, name, have, need);
}

// Four float lanes. Every operation rounds once per lane, like the scalar operator.
#if defined(__SSE2__)
struct F4 {
  __m128 v;
  static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static F4 zero() { return {_mm_setzero_ps()}; }
  static F4 splat(float x) { return {_mm_set1_ps(x)}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }
  friend F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  static F4 sqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
  // Larger lane; +0 over -0; NaN when either lane is NaN.
  static F4 max_nan(F4 a, F4 b) {
    const __m128 larger = _mm_max_ps(a.v, b.v);
    // Equal lanes (only ±0 pairs can differ in bits): the AND keeps -0 only when
    // both are -0.
    const __m128 equal = _mm_cmpeq_ps(a.v, b.v);
    const __m128 picked = _mm_or_ps(_mm_and_ps(equal, _mm_and_ps(a.v, b.v)),
                                    _mm_andnot_ps(equal, larger));
    // An unordered lane takes a + b, a quiet NaN derived from the NaN operand.
    const __m128 unordered = _mm_cmpunord_ps(a.v, b.v);
    return {_mm_or_ps(_mm_and_ps(unordered, _mm_add_ps(a.v, b.v)),
                      _mm_andnot_ps(unordered, picked))};
  }
};
#elif defined(__aarch64__)
struct F4 {
  float32x4_t v;
  static F4 load(const float* p) { return {vld1q_f32(p)}; }
  static F4 zero() { return {vdupq_n_f32(0.0f)}; }
  static F4 splat(float x) { return {vdupq_n_f32(x)}; }
  void store(float* p) const { vst1q_f32(p, v); }
  friend F4 operator+(F4 a, F4 b) { return {vaddq_f32(a.v, b.v)}; }
  friend F4 operator-(F4 a, F4 b) { return {vsubq_f32(a.v, b.v)}; }
  friend F4 operator*(F4 a, F4 b) { return {vmulq_f32(a.v, b.v)}; }
  static F4 sqrt(F4 a) { return {vsqrtq_f32(a.v)}; }
  // Larger lane; +0 over -0; NaN when either lane is NaN (the SSE2 form's choices).
  static F4 max_nan(F4 a, F4 b) {
    const uint32x4_t ua = vreinterpretq_u32_f32(a.v);
    const uint32x4_t ub = vreinterpretq_u32_f32(b.v);
    const uint32x4_t larger = vbslq_u32(vcgtq_f32(a.v, b.v), ua, ub);
    const uint32x4_t picked = vbslq_u32(vceqq_f32(a.v, b.v), vandq_u32(ua, ub), larger);
    const uint32x4_t ordered = vandq_u32(vceqq_f32(a.v, a.v), vceqq_f32(b.v, b.v));
    return {vreinterpretq_f32_u32(vbslq_u32(ordered, picked, vreinterpretq_u32_f32(vaddq_f32(a.v, b.v))))};
  }
};
#else
struct F4 {
  float v[4];
  static F4 load(const float* p) { F4 r; std::memcpy(r.v, p, sizeof r.v); return r; }
  static F4 zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
  static F4 splat(float x) { return {{x, x, x, x}}; }
  void store(float* p) const { std::memcpy(p, v, sizeof v); }
  template <class Op>
  static F4 map(F4 a, F4 b, Op op) {
    return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
  }
  friend F4 operator+(F4 a, F4 b) { return map(a, b, [](float x, float y) { return x + y; }); }
  friend F4 operator-(F4 a, F4 b) { return map(a, b, [](float x, float y) { return x - y; }); }
  friend F4 operator*(F4 a, F4 b) { return map(a, b, [](float x, float y) { return x * y; }); }
  static F4 sqrt(F4 a) { return map(a, a, [](float x, float) { return std::sqrt(x); }); }
  static F4 max_nan(F4 a, F4 b) {
    return map(a, b, [](float x, float y) {
      if (std::isnan(x) || std::isnan(y)) return x + y;
      if (x == y) return std::signbit(x) ? y : x;
      return x > y ? x : y;
    });
  }
};
#endif

// (lane 0 + lane 2) + (lane 1 + lane 3).
inline float combine_lanes(F4 lanes) {
  float l[4];
  lanes.store(l);
  return (l[0] + l[2]) + (l[1] + l[3]);
}

// The scalar maximum: the non-NaN operand wins, +0 over -0.
inline float scalar_max(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

inline void cmac_scalar(float ar, float ai, float br, float bi, float& acc_re, float& acc_im) {
  acc_re = acc_re + (ar * br + ai * bi);
  acc_im = (ar * bi - ai * br) + acc_im;
}

inline void cmac_standard_scalar(float ar, float ai, float br, float bi, float& acc_re,
                                 float& acc_im) {
  acc_re = acc_re + (ar * br - ai * bi);
  acc_im = (ai * br + ar * bi) + acc_im;
}

#if defined(TAMBREL_SIMD_AVX2)
// The AVX2 forms of the 4-lane kernels. Element-wise kernels run groups of eight, then
// at most one group of four, then single elements: the same elements take the group
// rule as in the 4-lane form. Reductions add the low then the high four products of
// each eight to the four lane sums, which is the 4-lane order.
TAMBREL_AVX2 inline __m128 low(__m256 v) { return _mm256_castps256_ps128(v); }
TAMBREL_AVX2 inline __m128 high(__m256 v) { return _mm256_extractf128_ps(v, 1); }

TAMBREL_AVX2 float dot_product_avx2(const float* a, const float* b, std::size_t n) {
  const std::size_t groups = n / 4 * 4;
  __m128 lanes = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= groups; i += 8) {
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    lanes = _mm_add_ps(_mm_add_ps(lanes, low(p)), high(p));
  }
  if (i < groups) lanes = _mm_add_ps(lanes, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  float sum = combine_lanes({lanes});
  for (i = groups; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

TAMBREL_AVX2 float convolve_sinc_avx2(const float* x, const float* k1, const float* k2,
                                      std::size_t n, float f, float one_minus_f) {
  const std::size_t groups = n / 4 * 4;
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= groups; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 p1 = _mm256_mul_ps(v, _mm256_loadu_ps(k1 + i));
    const __m256 p2 = _mm256_mul_ps(v, _mm256_loadu_ps(k2 + i));
    s1 = _mm_add_ps(_mm_add_ps(s1, low(p1)), high(p1));
    s2 = _mm_add_ps(_mm_add_ps(s2, low(p2)), high(p2));
  }
  if (i < groups) {
    const __m128 v = _mm_loadu_ps(x + i);
    s1 = _mm_add_ps(s1, _mm_mul_ps(v, _mm_loadu_ps(k1 + i)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(v, _mm_loadu_ps(k2 + i)));
  }
  const __m128 blended =
      _mm_add_ps(_mm_mul_ps(s1, _mm_set1_ps(one_minus_f)), _mm_mul_ps(s2, _mm_set1_ps(f)));
  float sum = combine_lanes({blended});
  for (i = groups; i < n; ++i) sum += (one_minus_f * x[i]) * k1[i] + (x[i] * f) * k2[i];
  return sum;
}

// Eight float lanes with F4's operations.
struct F8 {
  __m256 v;
  TAMBREL_AVX2 static F8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  TAMBREL_AVX2 void store(float* p) const { _mm256_storeu_ps(p, v); }
  TAMBREL_AVX2 friend F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  TAMBREL_AVX2 friend F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  TAMBREL_AVX2 friend F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  TAMBREL_AVX2 static F8 sqrt(F8 a) { return {_mm256_sqrt_ps(a.v)}; }
  // As F4::max_nan.
  TAMBREL_AVX2 static F8 max_nan(F8 a, F8 b) {
    const __m256 larger = _mm256_max_ps(a.v, b.v);
    const __m256 equal = _mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ);
    const __m256 picked = _mm256_or_ps(_mm256_and_ps(equal, _mm256_and_ps(a.v, b.v)),
                                       _mm256_andnot_ps(equal, larger));
    const __m256 unordered = _mm256_cmp_ps(a.v, b.v, _CMP_UNORD_Q);
    return {_mm256_or_ps(_mm256_and_ps(unordered, _mm256_add_ps(a.v, b.v)),
                         _mm256_andnot_ps(unordered, picked))};
  }
};

// Runs op's group rule over groups of eight, then over at most one group of four;
// returns where the single elements start.
template <class Op>
TAMBREL_AVX2 std::size_t groups_avx2(std::size_t n, const Op& shared) {
  // A local copy: stores through the output pointers cannot change it, so its
  // pointers stay in registers.
  const Op op = shared;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) op.template group<F8>(i);
  if (i + 4 <= n) {
    op.template group<F4>(i);
    i += 4;
  }
  return i;
}

struct PowerSpectrum {
  const float* re;
  const float* im;
  float* out;
  template <class V>
  TAMBREL_AVX2 void group(std::size_t i) const {
    const V r = V::load(re + i);
    const V m = V::load(im + i);
    (r * r + m * m).store(out + i);
  }
};

struct Max {
  const float* a;
  const float* b;
  float* out;
  template <class V>
  TAMBREL_AVX2 void group(std::size_t i) const {
    V::max_nan(V::load(a + i), V::load(b + i)).store(out + i);
  }
};

struct Sqrt {
  float* x;
  template <class V>
  TAMBREL_AVX2 void group(std::size_t i) const {
    V::sqrt(V::load(x + i)).store(x + i);
  }
};

struct Accumulate {
  const float* x;
  float* acc;
  template <class V>
  TAMBREL_AVX2 void group(std::size_t i) const {
    (V::load(acc + i) + V::load(x + i)).store(acc + i);
  }
};

#endif

// The vector4 group rules of the two complex multiply-accumulates.
template <bool kStandard>
struct ComplexMac {
  const float* ar;
  const float* ai;
  const float* br;
  const float* bi;
  float* re;
  float* im;
  template <class V>
  TAMBREL_AVX2 void group(std::size_t i) const {
    const V xr = V::load(ar + i);
    const V xi = V::load(ai + i);
    const V yr = V::load(br + i);
    const V yi = V::load(bi + i);
    if constexpr (kStandard) {
      ((xr * yr + V::load(re + i)) - xi * yi).store(re + i);
      (xi * yr + (xr * yi + V::load(im + i))).store(im + i);
    } else {
      ((xr * yr + V::load(re + i)) + xi * yi).store(re + i);
      ((xr * yi + V::load(im + i)) - xi * yr).store(im + i);
    }
  }
};

}  // namespace

LaneWidth lane_width() { return width_choice.load(std::memory_order_relaxed); }

void set_lane_width(LaneWidth width) {
  width_choice.store(width == LaneWidth::avx2 && has_avx2() ? LaneWidth::avx2 : LaneWidth::sse2,
                       std::memory_order_relaxed);
}

float dot_product(SimdBackend backend, std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size();
  require("dot_product", "b", b.size(), n);
  if (backend == SimdBackend::scalar) {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
  }
#if defined(TAMBREL_SIMD_AVX2)
  if (wide()) return dot_product_avx2(a.data(), b.data(), n);
#endif
  const std::size_t groups = n / 4 * 4;
  F4 lanes = F4::zero();
  for (std::size_t i = 0; i < groups; i += 4) {
    lanes = lanes + F4::load(a.data() + i) * F4::load(b.data() + i);
  }
  float sum = combine_lanes(lanes);
  for (std::size_t i = groups; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float convolve_sinc(SimdBackend backend, std::span<const float> input, std::span<const float> k1,
                    std::span<const float> k2, double factor) {
  const std::size_t n = input.size();
  require("convolve_sinc", "k1", k1.size(), n);
  require("convolve_sinc", "k2", k2.size(), n);
  if (backend == SimdBackend::scalar) {
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      s1 += input[i] * k1[i];
      s2 += input[i] * k2[i];
    }
    return static_cast<float>((1.0 - factor) * static_cast<double>(s1) +
                              factor * static_cast<double>(s2));
  }
  const float f = static_cast<float>(factor);
  const float one_minus_f = 1.0f - f;
#if defined(TAMBREL_SIMD_AVX2)
  if (wide()) return convolve_sinc_avx2(input.data(), k1.data(), k2.data(), n, f, one_minus_f);
#endif
  const std::size_t groups = n / 4 * 4;
  F4 s1 = F4::zero();
  F4 s2 = F4::zero();
  for (std::size_t i = 0; i < groups; i += 4) {
    const F4 x = F4::load(input.data() + i);
    s1 = s1 + x * F4::load(k1.data() + i);
    s2 = s2 + x * F4::load(k2.data() + i);
  }
  float sum = combine_lanes(s1 * F4::splat(one_minus_f) + s2 * F4::splat(f));
  for (std::size_t i = groups; i < n; ++i) {
    sum += (one_minus_f * input[i]) * k1[i] + (input[i] * f) * k2[i];
  }
  return sum;
}

void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out) {
  const std::size_t n = out.size();
  require("power_spectrum", "re", re.size(), n);
  require("power_spectrum", "im", im.size(), n);
  std::size_t i = 0;
#if defined(TAMBREL_SIMD_AVX2)
  if (backend == SimdBackend::vector4 && wide()) {
    i = groups_avx2(n, PowerSpectrum{re.data(), im.data(), out.data()});
  }
#endif
  if (backend == SimdBackend::vector4 && i == 0) {
    for (; i + 4 <= n; i += 4) {
      const F4 r = F4::load(re.data() + i);
      const F4 m = F4::load(im.data() + i);
      (r * r + m * m).store(out.data() + i);
    }
  }
  for (; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

void elementwise_max(SimdBackend backend, std::span<const float> a, std::span<const float> b,
                     std::span<float> out) {
  const std::size_t n = out.size();
  require("elementwise_max", "a", a.size(), n);
  require("elementwise_max", "b", b.size(), n);
  std::size_t i = 0;
#if defined(TAMBREL_SIMD_AVX2)
  if (backend == SimdBackend::vector4 && wide()) {
    i = groups_avx2(n, Max{a.data(), b.data(), out.data()});
  }
#endif
  if (backend == SimdBackend::vector4 && i == 0) {
    for (; i + 4 <= n; i += 4) {
      F4::max_nan(F4::load(a.data() + i), F4::load(b.data() + i)).store(out.data() + i);
    }
  }
  for (; i < n; ++i) out[i] = scalar_max(a[i], b[i]);
}

void elementwise_sqrt(SimdBackend backend, std::span<float> x) {
  const std::size_t n = x.size();
  std::size_t i = 0;
#if defined(TAMBREL_SIMD_AVX2)
  if (backend == SimdBackend::vector4 && wide()) i = groups_avx2(n, Sqrt{x.data()});
#endif
  if (backend == SimdBackend::vector4 && i == 0) {
    for (; i + 4 <= n; i += 4) F4::sqrt(F4::load(x.data() + i)).store(x.data() + i);
  }
  for (; i < n; ++i) x[i] = std::sqrt(x[i]);
}

void elementwise_accumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc) {
  const std::size_t n = acc.size();
  require("elementwise_accumulate", "x", x.size(), n);
  std::size_t i = 0;
#if defined(TAMBREL_SIMD_AVX2)
  if (backend == SimdBackend::vector4 && wide()) {
    i = groups_avx2(n, Accumulate{x.data(), acc.data()});
  }
#endif
  if (backend == SimdBackend::vector4 && i == 0) {
    for (; i + 4 <= n; i += 4) {
      (F4::load(acc.data() + i) + F4::load(x.data() + i)).store(acc.data() + i);
    }
  }
  for (; i < n; ++i) acc[i] += x[i];
}

namespace {

void require_complex(const char* operation, std::span<const float> a_re,
                     std::span<const float> a_im, std::span<const float> b_re,
                     std::span<const float> b_im, std::span<float> acc_im, std::size_t n) {
  require(operation, "a_re", a_re.size(), n);
  require(operation, "a_im", a_im.size(), n);
  require(operation, "b_re", b_re.size(), n);
  require(operation, "b_im", b_im.size(), n);
  require(operation, "acc_im", acc_im.size(), n);
}

}  // namespace

namespace {

// The vector4 groups of the two complex multiply-accumulates (their rules in
// ComplexMac); returns where the single elements start.
template <bool kStandard>
std::size_t complex_groups(SimdBackend backend, const float* ar_, const float* ai_,
                           const float* br_, const float* bi_, float* re, float* im,
                           std::size_t n) {
  if (backend != SimdBackend::vector4) return 0;
#if defined(TAMBREL_SIMD_AVX2)
  if (wide()) return groups_avx2(n, ComplexMac<kStandard>{ar_, ai_, br_, bi_, re, im});
#endif
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 ar = F4::load(ar_ + i);
    const F4 ai = F4::load(ai_ + i);
    const F4 br = F4::load(br_ + i);
    const F4 bi = F4::load(bi_ + i);
    if constexpr (kStandard) {
      ((ar * br + F4::load(re + i)) - ai * bi).store(re + i);
      (ai * br + (ar * bi + F4::load(im + i))).store(im + i);
    } else {
      ((ar * br + F4::load(re + i)) + ai * bi).store(re + i);
      ((ar * bi + F4::load(im + i)) - ai * br).store(im + i);
    }
  }
  return i;
}

}  // namespace

void complex_multiply_accumulate(SimdBackend backend, std::span<const float> a_re,
                                 std::span<const float> a_im, std::span<const float> b_re,
                                 std::span<const float> b_im, std::span<float> acc_re,
                                 std::span<float> acc_im) {
  const std::size_t n = acc_re.size();
  require_complex("complex_multiply_accumulate", a_re, a_im, b_re, b_im, acc_im, n);
  std::size_t i = complex_groups<false>(backend, a_re.data(), a_im.data(), b_re.data(),
                                        b_im.data(), acc_re.data(), acc_im.data(), n);
  for (; i < n; ++i) cmac_scalar(a_re[i], a_im[i], b_re[i], b_im[i], acc_re[i], acc_im[i]);
}

void complex_multiply_accumulate_standard(SimdBackend backend, std::span<const float> a_re,
                                          std::span<const float> a_im,
                                          std::span<const float> b_re,
                                          std::span<const float> b_im, std::span<float> acc_re,
                                          std::span<float> acc_im) {
  const std::size_t n = acc_re.size();
  require_complex("complex_multiply_accumulate_standard", a_re, a_im, b_re, b_im, acc_im, n);
  std::size_t i = complex_groups<true>(backend, a_re.data(), a_im.data(), b_re.data(),
                                       b_im.data(), acc_re.data(), acc_im.data(), n);
  for (; i < n; ++i) {
    cmac_standard_scalar(a_re[i], a_im[i], b_re[i], b_im[i], acc_re[i], acc_im[i]);
  }
}

}  // namespace tambrel_simd
