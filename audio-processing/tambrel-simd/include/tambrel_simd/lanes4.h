// Four-lane helpers for the 4-lane paths of the transforms and the resampler: SSE2 on
// x86-64, NEON on 64-bit Arm, four plain floats elsewhere. Every operation rounds once per lane like the
// scalar operator, so each form gives the same bits; only the data movement differs.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace tambrel_simd::lanes4 {

#if defined(__SSE2__)
using V = __m128;
inline V vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm_storeu_ps(p, v); }
inline V vsplat(float x) { return _mm_set1_ps(x); }
inline V vzero() { return _mm_setzero_ps(); }
// (lane 0 + lane 2) + (lane 1 + lane 3)
inline float lane_sum(V v) {
  const V pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, _MM_SHUFFLE(1, 1, 1, 1))));
}
inline V vadd(V a, V b) { return _mm_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm_mul_ps(a, b); }
inline V vxor_sign(V x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
inline V select(V mask, V yes, V no) { return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no)); }
// All-ones in lane 0, zero in the others (a mask for select).
inline V first_lane_mask() { return _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1)); }
// (a0, a2, b0, b2) and (a1, a3, b1, b3)
inline V even(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline V odd(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
// (re0, im0, re1, im1) and (re2, im2, re3, im3)
inline V join_low(V re, V im) { return _mm_unpacklo_ps(re, im); }
inline V join_high(V re, V im) { return _mm_unpackhi_ps(re, im); }
inline V reverse(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
// (p0[0], p0[1], p1[0], p1[1])
inline V pair(const float* p0, const float* p1) {
  return _mm_castpd_ps(
      _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(p0)), reinterpret_cast<const double*>(p1)));
}
inline void transpose(V& a, V& b, V& c, V& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
// Four lane masks (all-ones or zero) as stored words, and whether any lane is set.
inline V load_mask(const std::uint32_t* p) {
  return _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline bool any_lane(V mask) { return _mm_movemask_ps(mask) != 0; }
// (o0, v1, v2, v3)
inline V keep_first(V v, V o) { return _mm_move_ss(v, o); }
#elif defined(__aarch64__)
using V = float32x4_t;
inline V vload(const float* p) { return vld1q_f32(p); }
inline void vstore(float* p, V v) { vst1q_f32(p, v); }
inline V vsplat(float x) { return vdupq_n_f32(x); }
inline V vzero() { return vdupq_n_f32(0.0f); }
inline float lane_sum(V v) {
  const V pairs = vaddq_f32(v, vextq_f32(v, v, 2));
  return vgetq_lane_f32(pairs, 0) + vgetq_lane_f32(pairs, 1);
}
inline V vadd(V a, V b) { return vaddq_f32(a, b); }
inline V vsub(V a, V b) { return vsubq_f32(a, b); }
inline V vmul(V a, V b) { return vmulq_f32(a, b); }
inline V vxor_sign(V x) { return vnegq_f32(x); }
inline V select(V mask, V yes, V no) { return vbslq_f32(vreinterpretq_u32_f32(mask), yes, no); }
inline V first_lane_mask() {
  return vreinterpretq_f32_u32(vsetq_lane_u32(~std::uint32_t{0}, vdupq_n_u32(0), 0));
}
inline V even(V a, V b) { return vuzp1q_f32(a, b); }
inline V odd(V a, V b) { return vuzp2q_f32(a, b); }
inline V join_low(V re, V im) { return vzip1q_f32(re, im); }
inline V join_high(V re, V im) { return vzip2q_f32(re, im); }
inline V reverse(V v) {
  const V pairs = vrev64q_f32(v);  // (v1, v0, v3, v2)
  return vextq_f32(pairs, pairs, 2);
}
inline V pair(const float* p0, const float* p1) { return vcombine_f32(vld1_f32(p0), vld1_f32(p1)); }
inline void transpose(V& a, V& b, V& c, V& d) {
  const V ab0 = vtrn1q_f32(a, b);  // (a0, b0, a2, b2)
  const V ab1 = vtrn2q_f32(a, b);  // (a1, b1, a3, b3)
  const V cd0 = vtrn1q_f32(c, d);
  const V cd1 = vtrn2q_f32(c, d);
  a = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(ab0), vreinterpretq_f64_f32(cd0)));
  b = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(ab1), vreinterpretq_f64_f32(cd1)));
  c = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(ab0), vreinterpretq_f64_f32(cd0)));
  d = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(ab1), vreinterpretq_f64_f32(cd1)));
}
inline V load_mask(const std::uint32_t* p) { return vreinterpretq_f32_u32(vld1q_u32(p)); }
inline bool any_lane(V mask) { return vmaxvq_u32(vreinterpretq_u32_f32(mask)) != 0; }
inline V keep_first(V v, V o) { return vcopyq_laneq_f32(v, 0, o, 0); }
#else
struct V {
  float v[4];
};
template <class Op>
inline V each(V a, V b, Op op) {
  return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
}
inline V vload(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void vstore(float* p, V x) {
  for (int l = 0; l < 4; ++l) p[l] = x.v[l];
}
inline V vsplat(float x) { return {{x, x, x, x}}; }
inline V vzero() { return vsplat(0.0f); }
inline float lane_sum(V x) { return (x.v[0] + x.v[2]) + (x.v[1] + x.v[3]); }
inline V vadd(V a, V b) { return each(a, b, [](float x, float y) { return x + y; }); }
inline V vsub(V a, V b) { return each(a, b, [](float x, float y) { return x - y; }); }
inline V vmul(V a, V b) { return each(a, b, [](float x, float y) { return x * y; }); }
inline V vxor_sign(V a) { return each(a, a, [](float x, float) { return -x; }); }
inline V select(V mask, V yes, V no) {
  V r;
  for (int l = 0; l < 4; ++l) r.v[l] = std::bit_cast<std::uint32_t>(mask.v[l]) != 0 ? yes.v[l] : no.v[l];
  return r;
}
inline V first_lane_mask() { return {{std::bit_cast<float>(~std::uint32_t{0}), 0.0f, 0.0f, 0.0f}}; }
inline V even(V a, V b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }
inline V odd(V a, V b) { return {{a.v[1], a.v[3], b.v[1], b.v[3]}}; }
inline V join_low(V re, V im) { return {{re.v[0], im.v[0], re.v[1], im.v[1]}}; }
inline V join_high(V re, V im) { return {{re.v[2], im.v[2], re.v[3], im.v[3]}}; }
inline V reverse(V x) { return {{x.v[3], x.v[2], x.v[1], x.v[0]}}; }
inline V pair(const float* p0, const float* p1) { return {{p0[0], p0[1], p1[0], p1[1]}}; }
inline void transpose(V& a, V& b, V& c, V& d) {
  const V ra = a, rb = b, rc = c, rd = d;
  a = {{ra.v[0], rb.v[0], rc.v[0], rd.v[0]}};
  b = {{ra.v[1], rb.v[1], rc.v[1], rd.v[1]}};
  c = {{ra.v[2], rb.v[2], rc.v[2], rd.v[2]}};
  d = {{ra.v[3], rb.v[3], rc.v[3], rd.v[3]}};
}
inline V load_mask(const std::uint32_t* p) {
  return {{std::bit_cast<float>(p[0]), std::bit_cast<float>(p[1]), std::bit_cast<float>(p[2]),
           std::bit_cast<float>(p[3])}};
}
inline bool any_lane(V mask) {
  for (float m : mask.v) {
    if (std::bit_cast<std::uint32_t>(m) != 0) return true;
  }
  return false;
}
inline V keep_first(V x, V o) { return {{o.v[0], x.v[1], x.v[2], x.v[3]}}; }
#endif

// Four complex values at a, split into real and imaginary lanes, and joined back.
inline void load_split(const float* a, V& re, V& im) {
  const V lo = vload(a);
  const V hi = vload(a + 4);
  re = even(lo, hi);
  im = odd(lo, hi);
}
inline void store_joined(float* a, V re, V im) {
  vstore(a, join_low(re, im));
  vstore(a + 4, join_high(re, im));
}

}  // namespace tambrel_simd::lanes4
