// The 128-point transform in its lane forms: SSE2 (the x86-64 baseline), NEON (64-bit
// Arm) and the scalar twin. All instantiate the same stage templates, so every form runs
// the same operations in the same order and gives the same bits.
#include "tambrel_fft/fft128.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "fft128_stages.h"

namespace tambrel_fft::fft128_neon {
namespace {

#if defined(__SSE2__)
struct Sse2Lanes {
  using V = __m128;
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V splat(float x) { return _mm_set1_ps(x); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  static V reverse(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
  static void deinterleave(const float* p, V& re, V& im) {
    const V lo = _mm_loadu_ps(p);
    const V hi = _mm_loadu_ps(p + 4);
    re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  }
  static void interleave(float* p, V re, V im) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
  }
  static void transpose(V& a, V& b, V& c, V& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
  // (p0[0], p0[1], p1[0], p1[1])
  static V pair(const float* p0, const float* p1) {
    const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(p0));
    return _mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(p1)));
  }
  static V even(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
  static V odd(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
  // (a1, a2, a3, b0)
  static V shift_in(V a, V b) {
    return _mm_shuffle_ps(a, _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)), _MM_SHUFFLE(2, 0, 2, 1));
  }
  // (o0, v1, v2, v3) and (v0, v1, v2, o0)
  static V keep_first(V v, V o) { return _mm_move_ss(v, o); }
  static V keep_last(V v, V o) {
    return _mm_shuffle_ps(v, _mm_shuffle_ps(v, o, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
  }
  static float first(V v) { return _mm_cvtss_f32(v); }
};
using VectorLanes = Sse2Lanes;
#elif defined(__aarch64__)
struct NeonLanes {
  using V = float32x4_t;
  static V load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, V v) { vst1q_f32(p, v); }
  static V splat(float x) { return vdupq_n_f32(x); }
  static V add(V a, V b) { return vaddq_f32(a, b); }
  static V sub(V a, V b) { return vsubq_f32(a, b); }
  static V mul(V a, V b) { return vmulq_f32(a, b); }
  static V reverse(V v) {
    const V pairs = vrev64q_f32(v);  // (v1, v0, v3, v2)
    return vextq_f32(pairs, pairs, 2);
  }
  static void deinterleave(const float* p, V& re, V& im) {
    const float32x4x2_t t = vld2q_f32(p);
    re = t.val[0];
    im = t.val[1];
  }
  static void interleave(float* p, V re, V im) { vst2q_f32(p, float32x4x2_t{{re, im}}); }
  static void transpose(V& a, V& b, V& c, V& d) {
    const V ab0 = vtrn1q_f32(a, b);  // (a0, b0, a2, b2)
    const V ab1 = vtrn2q_f32(a, b);  // (a1, b1, a3, b3)
    const V cd0 = vtrn1q_f32(c, d);
    const V cd1 = vtrn2q_f32(c, d);
    const auto halves = [](V x) { return vreinterpretq_f64_f32(x); };
    a = vreinterpretq_f32_f64(vtrn1q_f64(halves(ab0), halves(cd0)));
    b = vreinterpretq_f32_f64(vtrn1q_f64(halves(ab1), halves(cd1)));
    c = vreinterpretq_f32_f64(vtrn2q_f64(halves(ab0), halves(cd0)));
    d = vreinterpretq_f32_f64(vtrn2q_f64(halves(ab1), halves(cd1)));
  }
  // (p0[0], p0[1], p1[0], p1[1])
  static V pair(const float* p0, const float* p1) { return vcombine_f32(vld1_f32(p0), vld1_f32(p1)); }
  static V even(V a, V b) { return vuzp1q_f32(a, b); }
  static V odd(V a, V b) { return vuzp2q_f32(a, b); }
  // (a1, a2, a3, b0)
  static V shift_in(V a, V b) { return vextq_f32(a, b, 1); }
  // (o0, v1, v2, v3) and (v0, v1, v2, o0)
  static V keep_first(V v, V o) { return vcopyq_laneq_f32(v, 0, o, 0); }
  static V keep_last(V v, V o) { return vcopyq_laneq_f32(v, 3, o, 0); }
  static float first(V v) { return vgetq_lane_f32(v, 0); }
};
using VectorLanes = NeonLanes;
#endif

struct ScalarLanes {
  struct V {
    float v[4];
  };
  static V load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static void store(float* p, V x) {
    for (int l = 0; l < 4; ++l) p[l] = x.v[l];
  }
  static V splat(float x) { return {{x, x, x, x}}; }
  static V add(V a, V b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
  static V sub(V a, V b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
  static V mul(V a, V b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
  static V reverse(V x) { return {{x.v[3], x.v[2], x.v[1], x.v[0]}}; }
  static void deinterleave(const float* p, V& re, V& im) {
    re = {{p[0], p[2], p[4], p[6]}};
    im = {{p[1], p[3], p[5], p[7]}};
  }
  static void interleave(float* p, V re, V im) {
    for (int l = 0; l < 4; ++l) {
      p[2 * l] = re.v[l];
      p[2 * l + 1] = im.v[l];
    }
  }
  static void transpose(V& a, V& b, V& c, V& d) {
    const V ra = a, rb = b, rc = c, rd = d;
    a = {{ra.v[0], rb.v[0], rc.v[0], rd.v[0]}};
    b = {{ra.v[1], rb.v[1], rc.v[1], rd.v[1]}};
    c = {{ra.v[2], rb.v[2], rc.v[2], rd.v[2]}};
    d = {{ra.v[3], rb.v[3], rc.v[3], rd.v[3]}};
  }
  static V pair(const float* p0, const float* p1) { return {{p0[0], p0[1], p1[0], p1[1]}}; }
  static V even(V a, V b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
  static V odd(V a, V b) { return {{a.v[1], a.v[3], b.v[1], b.v[3]}}; }
  static V shift_in(V a, V b) { return {{a.v[1], a.v[2], a.v[3], b.v[0]}}; }
  static V keep_first(V x, V o) { return {{o.v[0], x.v[1], x.v[2], x.v[3]}}; }
  static V keep_last(V x, V o) { return {{x.v[0], x.v[1], x.v[2], o.v[0]}}; }
  static float first(V x) { return x.v[0]; }
};
#if !defined(__SSE2__) && !defined(__aarch64__)
using VectorLanes = ScalarLanes;
#endif

}  // namespace
}  // namespace tambrel_fft::fft128_neon

namespace tambrel_fft::fft128 {

using fft128_neon::Stages;

void forward(std::array<float, kSize>& a) { Stages<fft128_neon::VectorLanes>::forward(a.data()); }
void inverse(std::array<float, kSize>& a) { Stages<fft128_neon::VectorLanes>::inverse(a.data()); }

namespace scalar {
void forward(std::array<float, kSize>& a) { Stages<fft128_neon::ScalarLanes>::forward(a.data()); }
void inverse(std::array<float, kSize>& a) { Stages<fft128_neon::ScalarLanes>::inverse(a.data()); }
}  // namespace scalar

}  // namespace tambrel_fft::fft128
