// PackedFft: self-sorting mixed-radix complex passes (radix 2, 3, 4, 5; each pass splits
// the remaining sub-transforms and turns them by their twiddles). A Real transform of size
// n runs them on the n/2 complex values x(2j) + i x(2j+1) and then separates the two
// interleaved spectra, bins k and n/2-k together.
#include "tambrel_fft/packed_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "avx2_lanes.h"
#include "base/check.h"
#include "tambrel_simd/lanes4.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_fft::packed_fft {
namespace {

struct C {
  float re;
  float im;
};

inline C load(const float* p, std::size_t i) { return {p[2 * i], p[2 * i + 1]}; }
inline void store(float* p, std::size_t i, C v) {
  p[2 * i] = v.re;
  p[2 * i + 1] = v.im;
}
inline C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
inline C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
inline C scale(float s, C a) { return {s * a.re, s * a.im}; }
// i * s * a
inline C rotate(float s, C a) { return {-(s * a.im), s * a.re}; }
inline C mul(C a, C w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
inline C mul_conj(C a, C w) { return {a.re * w.re + a.im * w.im, a.im * w.re - a.re * w.im}; }

// cos and sin of 2 pi/3 and 2 pi/5, 4 pi/5, rounded to single precision.
constexpr float kSin60 = 0.866025403784438647f;
constexpr float kCos72 = 0.309016994374947424f;
constexpr float kSin72 = 0.951056516295153572f;
constexpr float kCos144 = -0.809016994374947424f;
constexpr float kSin144 = 0.587785252292473129f;

// The small DFT v(j) = sum u(m) e^(s 2 pi i mj/P), s = +1 for kInverse, else -1.
template <int P, bool kInverse>
inline void small_dft(const C* u, C* v) {
  constexpr float s = kInverse ? 1.0f : -1.0f;
  if constexpr (P == 2) {
    v[0] = add(u[0], u[1]);
    v[1] = sub(u[0], u[1]);
  } else if constexpr (P == 3) {
    const C sum = add(u[1], u[2]);
    const C t = add(u[0], scale(-0.5f, sum));
    const C r = rotate(s * kSin60, sub(u[1], u[2]));
    v[0] = add(u[0], sum);
    v[1] = add(t, r);
    v[2] = sub(t, r);
  } else if constexpr (P == 4) {
    const C s02 = add(u[0], u[2]);
    const C d02 = sub(u[0], u[2]);
    const C s13 = add(u[1], u[3]);
    const C r = rotate(s, sub(u[1], u[3]));
    v[0] = add(s02, s13);
    v[2] = sub(s02, s13);
    v[1] = add(d02, r);
    v[3] = sub(d02, r);
  } else {
    static_assert(P == 5);
    const C a1 = add(u[1], u[4]);
    const C b1 = sub(u[1], u[4]);
    const C a2 = add(u[2], u[3]);
    const C b2 = sub(u[2], u[3]);
    const C t1 = add(u[0], add(scale(kCos72, a1), scale(kCos144, a2)));
    const C t2 = add(u[0], add(scale(kCos144, a1), scale(kCos72, a2)));
    const C r1 = rotate(s, add(scale(kSin72, b1), scale(kSin144, b2)));
    const C r2 = rotate(s, sub(scale(kSin144, b1), scale(kSin72, b2)));
    v[0] = add(u[0], add(a1, a2));
    v[1] = add(t1, r1);
    v[4] = sub(t1, r1);
    v[2] = add(t2, r2);
    v[3] = sub(t2, r2);
  }
}

// One butterfly of a pass: element i of sub-transform k (l1 sub-transforms of length
// P*ido, element i + ido*m of sub-transform k at cc[i + ido*(m + P*k)]); its P outputs,
// turned by e^(s 2 pi i j i / (P*ido)), go to the sub-transforms k + l1*j of length ido at
// ch[i + ido*(k + l1*j)].
template <int P, bool kInverse>
inline void butterfly(std::size_t ido, std::size_t l1, std::size_t k, std::size_t i,
                      const float* cc, float* ch, const float* wa) {
  C u[P];
  C v[P];
  for (std::size_t m = 0; m < P; ++m) u[m] = load(cc, i + ido * (m + P * k));
  small_dft<P, kInverse>(u, v);
  store(ch, i + ido * k, v[0]);
  for (std::size_t j = 1; j < P; ++j) {
    C t = v[j];
    if (i != 0) {
      const C w = load(wa, (j - 1) * ido + i);
      t = kInverse ? mul(t, w) : mul_conj(t, w);
    }
    store(ch, i + ido * (k + l1 * j), t);
  }
}

// The 4-lane form of the butterflies: every lane runs the scalar operations in their order.
namespace l4 = tambrel_simd::lanes4;
using l4::V;

struct CV {
  V re;
  V im;
};

inline CV vadd(CV a, CV b) { return {l4::vadd(a.re, b.re), l4::vadd(a.im, b.im)}; }
inline CV vsub(CV a, CV b) { return {l4::vsub(a.re, b.re), l4::vsub(a.im, b.im)}; }
inline CV vscale(float s, CV a) {
  const V sv = l4::vsplat(s);
  return {l4::vmul(sv, a.re), l4::vmul(sv, a.im)};
}
inline V negate(V x) { return l4::vxor_sign(x); }
inline CV vrotate(float s, CV a) {
  const V sv = l4::vsplat(s);
  return {negate(l4::vmul(sv, a.im)), l4::vmul(sv, a.re)};
}
// rotate(s, a) for s = +1 or -1, where s * x is x or -x exactly.
template <bool kPlus>
inline CV vrotate_unit(CV a) {
  if constexpr (kPlus) {
    return {negate(a.im), a.re};
  } else {
    return {a.im, negate(a.re)};
  }
}
inline CV vmul(CV a, CV w) {
  return {l4::vsub(l4::vmul(a.re, w.re), l4::vmul(a.im, w.im)),
          l4::vadd(l4::vmul(a.re, w.im), l4::vmul(a.im, w.re))};
}
inline CV vmul_conj(CV a, CV w) {
  return {l4::vadd(l4::vmul(a.re, w.re), l4::vmul(a.im, w.im)),
          l4::vsub(l4::vmul(a.im, w.re), l4::vmul(a.re, w.im))};
}

// Four complex values at p, split into lanes, and back.
inline CV load4(const float* p) {
  CV v;
  l4::load_split(p, v.re, v.im);
  return v;
}
inline void store4(float* p, CV v) { l4::store_joined(p, v.re, v.im); }
// The complex values at p + 2 s[0] .. p + 2 s[3].
inline CV gather4(const float* p, const std::uint32_t* s) {
  const auto at = [&](std::size_t l) { return p + 2 * s[l]; };
  const V v01 = l4::pair(at(0), at(1));
  const V v23 = l4::pair(at(2), at(3));
  return {l4::even(v01, v23), l4::odd(v01, v23)};
}
inline CV reverse4(CV v) { return {l4::reverse(v.re), l4::reverse(v.im)}; }

// Eight lanes: the same operations on the compiler's vector type, inlined into the
// functions compiled for AVX2 (without FMA, so every product is rounded on its own).
// Their 32-byte arguments never cross a call of the baseline ABI (all of this has
// internal linkage and is inlined), so the compiler's ABI note does not apply; it comes
// at the end of the unit, so it stays off to there.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(TAMBREL_FFT_AVX2)
using V8 = __m256;
#else
// Never run where there is no AVX2 (the plans build no eight-lane groups there); the
// generic vector type keeps the shared templates compiling.
typedef float V8 __attribute__((vector_size(32)));
#endif  // TAMBREL_FFT_AVX2

struct CV8 {
  V8 re;
  V8 im;
};

[[gnu::always_inline]] inline V8 splat8(float s) { return V8{s, s, s, s, s, s, s, s}; }
[[gnu::always_inline]] inline CV8 vadd(CV8 a, CV8 b) { return {a.re + b.re, a.im + b.im}; }
[[gnu::always_inline]] inline CV8 vsub(CV8 a, CV8 b) { return {a.re - b.re, a.im - b.im}; }
[[gnu::always_inline]] inline CV8 vscale(float s, CV8 a) {
  const V8 sv = splat8(s);
  return {sv * a.re, sv * a.im};
}
[[gnu::always_inline]] inline CV8 vrotate(float s, CV8 a) {
  const V8 sv = splat8(s);
  return {-(sv * a.im), sv * a.re};
}
template <bool kPlus>
[[gnu::always_inline]] inline CV8 vrotate_unit(CV8 a) {
  if constexpr (kPlus) {
    return {-a.im, a.re};
  } else {
    return {a.im, -a.re};
  }
}
[[gnu::always_inline]] inline CV8 vmul(CV8 a, CV8 w) {
  return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
}
[[gnu::always_inline]] inline CV8 vmul_conj(CV8 a, CV8 w) {
  return {a.re * w.re + a.im * w.im, a.im * w.re - a.re * w.im};
}

// T: CV (four lanes) or CV8 (eight).
template <int P, bool kInverse, class T>
[[gnu::always_inline]] inline void small_dft4(const T* u, T* v) {
  constexpr float s = kInverse ? 1.0f : -1.0f;
  if constexpr (P == 2) {
    v[0] = vadd(u[0], u[1]);
    v[1] = vsub(u[0], u[1]);
  } else if constexpr (P == 3) {
    const T sum = vadd(u[1], u[2]);
    const T t = vadd(u[0], vscale(-0.5f, sum));
    const T r = vrotate(s * kSin60, vsub(u[1], u[2]));
    v[0] = vadd(u[0], sum);
    v[1] = vadd(t, r);
    v[2] = vsub(t, r);
  } else if constexpr (P == 4) {
    const T s02 = vadd(u[0], u[2]);
    const T d02 = vsub(u[0], u[2]);
    const T s13 = vadd(u[1], u[3]);
    const T r = vrotate_unit<kInverse>(vsub(u[1], u[3]));
    v[0] = vadd(s02, s13);
    v[2] = vsub(s02, s13);
    v[1] = vadd(d02, r);
    v[3] = vsub(d02, r);
  } else {
    static_assert(P == 5);
    const T a1 = vadd(u[1], u[4]);
    const T b1 = vsub(u[1], u[4]);
    const T a2 = vadd(u[2], u[3]);
    const T b2 = vsub(u[2], u[3]);
    const T t1 = vadd(u[0], vadd(vscale(kCos72, a1), vscale(kCos144, a2)));
    const T t2 = vadd(u[0], vadd(vscale(kCos144, a1), vscale(kCos72, a2)));
    const T r1 = vrotate_unit<kInverse>(vadd(vscale(kSin72, b1), vscale(kSin144, b2)));
    const T r2 = vrotate_unit<kInverse>(vsub(vscale(kSin144, b1), vscale(kSin72, b2)));
    v[0] = vadd(u[0], vadd(a1, a2));
    v[1] = vadd(t1, r1);
    v[4] = vsub(t1, r1);
    v[2] = vadd(t2, r2);
    v[3] = vsub(t2, r2);
  }
}

// One pass: butterflies t = k ido + i in groups of four, then the rest one by one. The
// outputs of butterfly t go to ch[t + ido l1 j], so every group stores four neighbours.
template <int P, bool kInverse, class Pass>
void pass(const Pass& plan, const float* cc, float* ch, const float* wa) {
  const std::size_t ido = plan.ido;
  const std::size_t l1 = plan.l1;
  const std::size_t stride = ido * l1;
  const bool contiguous = ido % 4 == 0;
  for (std::size_t c = 0; c < plan.chunks; ++c) {
    const std::size_t t0 = 4 * c;
    CV u[P];
    CV v[P];
    if (contiguous) {
      const float* base = cc + 2 * plan.starts[t0];
#pragma GCC unroll 5
      for (std::size_t m = 0; m < P; ++m) u[m] = load4(base + 2 * ido * m);
    } else {
      const std::uint32_t* starts = plan.starts.data() + t0;
#pragma GCC unroll 5
      for (std::size_t m = 0; m < P; ++m) u[m] = gather4(cc + 2 * ido * m, starts);
    }
    small_dft4<P, kInverse>(u, v);
    store4(ch + 2 * t0, v[0]);
    if (ido == 1) {
#pragma GCC unroll 5
      for (std::size_t j = 1; j < P; ++j) store4(ch + 2 * (t0 + stride * j), v[j]);
      continue;
    }
    const float* w = plan.lane_twiddles.data() + 8 * (P - 1) * c;
    const V origin = l4::load_mask(plan.origin.data() + 4 * c);
    const bool any_origin = l4::any_lane(origin);
#pragma GCC unroll 5
    for (std::size_t j = 1; j < P; ++j) {
      const CV wj{l4::vload(w + 8 * (j - 1)), l4::vload(w + 8 * (j - 1) + 4)};
      CV t = kInverse ? vmul(v[j], wj) : vmul_conj(v[j], wj);
      if (any_origin) {
        // Butterflies with i = 0 are not turned.
        t.re = l4::select(origin, v[j].re, t.re);
        t.im = l4::select(origin, v[j].im, t.im);
      }
      store4(ch + 2 * (t0 + stride * j), t);
    }
  }
  for (std::size_t t = 4 * plan.chunks; t < stride; ++t) {
    butterfly<P, kInverse>(ido, l1, t / ido, t % ido, cc, ch, wa);
  }
}

// The last two passes in one: the pass of radix P1 with ido = P2 and l1 sub-transforms,
// then the pass of radix P2 with ido = 1, four sub-transforms k per lane group. The
// first pass's butterflies (k, i) read cc[i + P2 (m + P1 k)] and give (k, i, j); the
// second pass's butterfly (k + l1 j) takes them as its legs i and writes
// ch[k + l1 j + l1 P1 j']. The values between the passes stay in registers; every
// operation is the one the two passes run. With kPlanar, ch gets a real plane and an
// imaginary plane of l1 P1 P2 values each, in order, and l1 is 16 (the pair follows
// fused_first_passes), known when compiled.
template <int P1, int P2, bool kInverse, bool kPlanar>
void fused_passes(std::size_t runtime_l1, const float* cc, float* ch, const float* wa) {
  constexpr std::size_t kStride = P1 * P2;  // complex values from sub-transform k to k + 1
  const std::size_t l1 = kPlanar ? 16 : runtime_l1;
  const std::size_t count = l1 * kStride;
  CV w[P2][P1];
#pragma GCC unroll 5
  for (std::size_t i = 1; i < P2; ++i) {
#pragma GCC unroll 5
    for (std::size_t j = 1; j < P1; ++j) {
      const C t = load(wa, (j - 1) * P2 + i);
      w[i][j] = CV{l4::vsplat(t.re), l4::vsplat(t.im)};
    }
  }
#pragma GCC unroll 1
  for (std::size_t k0 = 0; k0 < l1; k0 += 4) {
    CV v[P2][P1];
#pragma GCC unroll 5
    for (std::size_t i = 0; i < P2; ++i) {
      CV u[P1];
#pragma GCC unroll 5
      for (std::size_t m = 0; m < P1; ++m) {
        const float* p = cc + 2 * (i + P2 * m + kStride * k0);
        const std::uint32_t lanes[4] = {0, kStride, 2 * kStride, 3 * kStride};
        u[m] = gather4(p, lanes);
      }
      small_dft4<P1, kInverse>(u, v[i]);
      if (i != 0) {
#pragma GCC unroll 5
        for (std::size_t j = 1; j < P1; ++j) {
          v[i][j] = kInverse ? vmul(v[i][j], w[i][j]) : vmul_conj(v[i][j], w[i][j]);
        }
      }
    }
#pragma GCC unroll 5
    for (std::size_t j = 0; j < P1; ++j) {
      CV u[P2];
      CV out[P2];
#pragma GCC unroll 5
      for (std::size_t i = 0; i < P2; ++i) u[i] = v[i][j];
      small_dft4<P2, kInverse>(u, out);
#pragma GCC unroll 5
      for (std::size_t jj = 0; jj < P2; ++jj) {
        const std::size_t at = k0 + l1 * j + l1 * P1 * jj;
        if constexpr (kPlanar) {
          l4::vstore(ch + at, out[jj].re);
          l4::vstore(ch + at + count, out[jj].im);
        } else {
          store4(ch + 2 * at, out[jj]);
        }
      }
    }
  }
}

// The first two passes in one, both of radix 4: the first pass (ido = 4 q) and the
// second (ido = q, four sub-transforms). Butterfly i' of the second pass's sub-transform
// k takes as its legs m' the outputs j = k of the first pass's butterflies
// i = i' + q m', so four of each run together, four neighbours i' per lane group. A last
// group that would run past q is moved back to end at q, recomputing a few values.
// `w` holds the twiddles group by group, lane by lane (see the plan): 4 re, 4 im per leg,
// the first pass's legs j of butterflies i + q m' for m' = 0..3, then the second's.
constexpr std::size_t kFirstGroupTwiddles = 8 * (4 * 3 + 3);

// One lane group i0 .. i0 + 3; the butterflies with i = 0 (lane 0 of group 0) are not
// turned.
template <bool kInverse>
[[gnu::always_inline]] inline void fused_first_group(std::size_t q, std::size_t i0,
                                                     const float* cc, float* ch,
                                                     const float* w) {
  const bool origin = i0 == 0;
  const std::size_t ido = 4 * q;
  // x turned by the next twiddles of w.
  const auto turn = [&w](CV x, bool at_origin) {
    const CV wv{l4::vload(w), l4::vload(w + 4)};
    w += 8;
    CV t = kInverse ? vmul(x, wv) : vmul_conj(x, wv);
    if (at_origin) {
      // Lane 0 keeps x.
      t.re = l4::keep_first(t.re, x.re);
      t.im = l4::keep_first(t.im, x.im);
    }
    return t;
  };
  const float* in = cc + 2 * i0;
  CV a[4][4];
#pragma GCC unroll 4
  for (std::size_t mm = 0; mm < 4; ++mm) {
    CV u[4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) u[m] = load4(in + 2 * (q * mm + ido * m));
    small_dft4<4, kInverse>(u, a[mm]);
#pragma GCC unroll 4
    for (std::size_t j = 1; j < 4; ++j) a[mm][j] = turn(a[mm][j], origin && mm == 0);
  }
  // The second pass's twiddles are the same for every k.
  const float* w_second = w;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) {
    CV u[4];
    CV v[4];
#pragma GCC unroll 4
    for (std::size_t mm = 0; mm < 4; ++mm) u[mm] = a[mm][k];
    small_dft4<4, kInverse>(u, v);
    store4(ch + 2 * (i0 + q * k), v[0]);
    w = w_second;
#pragma GCC unroll 4
    for (std::size_t j = 1; j < 4; ++j) {
      store4(ch + 2 * (i0 + q * (k + 4 * j)), turn(v[j], origin));
    }
  }
}

// kQ: q known when compiled (0: the runtime q).
template <bool kInverse, std::size_t kQ = 0>
void fused_first_passes(std::size_t runtime_q, const float* cc, float* ch, const float* w) {
  const std::size_t q = kQ != 0 ? kQ : runtime_q;
#pragma GCC unroll 1
  for (std::size_t g = 0; g < q; g += 4) {
    const std::size_t i0 = g + 4 <= q ? g : q - 4;
    fused_first_group<kInverse>(q, i0, cc, ch, w);
    w += kFirstGroupTwiddles;
  }
}

// q = 16 (the 512-point Real and 256-point Complex transforms) with its strides known
// when compiled.
template <bool kInverse>
void run_fused_first(std::size_t q, const float* cc, float* ch, const float* w) {
  if (q == 16) return fused_first_passes<kInverse, 16>(q, cc, ch, w);
  fused_first_passes<kInverse>(q, cc, ch, w);
}

// The lane of load8 that holds value l.
constexpr std::size_t kLoad8Lane[8] = {0, 1, 4, 5, 2, 3, 6, 7};

#if defined(TAMBREL_FFT_AVX2)
// Eight complex values at p split into lanes in the order 0, 1, 4, 5, 2, 3, 6, 7 (no
// value crosses a 128-bit half), and joined back from that order.
TAMBREL_AVX2 inline CV8 load8(const float* p) {
  const V8 lo = _mm256_loadu_ps(p);
  const V8 hi = _mm256_loadu_ps(p + 8);
  return {_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}
TAMBREL_AVX2 inline void store8(float* p, CV8 v) {
  _mm256_storeu_ps(p, _mm256_unpacklo_ps(v.re, v.im));
  _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(v.re, v.im));
}

// The complex values at p, p + 2 stride, .., p + 14 stride, in order.
TAMBREL_AVX2 inline CV8 gather8(const float* p, std::size_t stride) {
  const auto at = [&](std::size_t l) { return reinterpret_cast<const double*>(p + 2 * stride * l); };
  const auto pair = [&](std::size_t a, std::size_t b) {
    return _mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(at(a)), at(b)));
  };
  const V8 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(pair(0, 1)), pair(4, 5), 1);
  const V8 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(pair(2, 3)), pair(6, 7), 1);
  return {_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

// fused_first_group eight neighbours i0 .. i0 + 7 at a time, in load8's lane order; `w`
// holds the twiddles in that order, 8 re and 8 im per leg.
constexpr std::size_t kFirstGroupTwiddles8 = 16 * (4 * 3 + 3);

// x turned by the next twiddles of w; lane 0 keeps x at the origin.
template <bool kInverse>
TAMBREL_AVX2 inline CV8 turn8(CV8 x, const float*& w, bool at_origin) {
  const CV8 wv{_mm256_loadu_ps(w), _mm256_loadu_ps(w + 8)};
  w += 16;
  CV8 t = kInverse ? vmul(x, wv) : vmul_conj(x, wv);
  if (at_origin) {
    t.re = _mm256_blend_ps(t.re, x.re, 1);
    t.im = _mm256_blend_ps(t.im, x.im, 1);
  }
  return t;
}

template <bool kInverse>
TAMBREL_AVX2 inline void fused_first_group8(std::size_t q, std::size_t i0, const float* cc,
                                            float* ch, const float* w) {
  const bool origin = i0 == 0;
  const std::size_t ido = 4 * q;
  const float* in = cc + 2 * i0;
  CV8 a[4][4];
#pragma GCC unroll 4
  for (std::size_t mm = 0; mm < 4; ++mm) {
    CV8 u[4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) u[m] = load8(in + 2 * (q * mm + ido * m));
    small_dft4<4, kInverse>(u, a[mm]);
#pragma GCC unroll 4
    for (std::size_t j = 1; j < 4; ++j) a[mm][j] = turn8<kInverse>(a[mm][j], w, origin && mm == 0);
  }
  const float* w_second = w;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < 4; ++k) {
    CV8 u[4];
    CV8 v[4];
#pragma GCC unroll 4
    for (std::size_t mm = 0; mm < 4; ++mm) u[mm] = a[mm][k];
    small_dft4<4, kInverse>(u, v);
    store8(ch + 2 * (i0 + q * k), v[0]);
    w = w_second;
#pragma GCC unroll 4
    for (std::size_t j = 1; j < 4; ++j) {
      store8(ch + 2 * (i0 + q * (k + 4 * j)), turn8<kInverse>(v[j], w, origin));
    }
  }
}

// fused_first_passes for q >= 8, eight neighbours per group; the last group moved back
// to end at q.
template <bool kInverse, std::size_t kQ = 0>
TAMBREL_AVX2 void fused_first_passes8(std::size_t runtime_q, const float* cc, float* ch,
                                      const float* w) {
  const std::size_t q = kQ != 0 ? kQ : runtime_q;
#pragma GCC unroll 1
  for (std::size_t g = 0; g < q; g += 8) {
    const std::size_t i0 = g + 8 <= q ? g : q - 8;
    fused_first_group8<kInverse>(q, i0, cc, ch, w);
    w += kFirstGroupTwiddles8;
  }
}

template <bool kInverse>
void run_fused_first8(std::size_t q, const float* cc, float* ch, const float* w) {
  if (q == 16) return fused_first_passes8<kInverse, 16>(q, cc, ch, w);
  fused_first_passes8<kInverse>(q, cc, ch, w);
}

// fused_passes eight sub-transforms k at a time (l1 a multiple of 8).
template <int P1, int P2, bool kInverse, bool kPlanar>
TAMBREL_AVX2 void fused_passes8(std::size_t runtime_l1, const float* cc, float* ch,
                                const float* wa) {
  constexpr std::size_t kStride = P1 * P2;
  const std::size_t l1 = kPlanar ? 16 : runtime_l1;
  const std::size_t count = l1 * kStride;
  CV8 w[P2][P1];
#pragma GCC unroll 5
  for (std::size_t i = 1; i < P2; ++i) {
#pragma GCC unroll 5
    for (std::size_t j = 1; j < P1; ++j) {
      const C t = load(wa, (j - 1) * P2 + i);
      w[i][j] = CV8{splat8(t.re), splat8(t.im)};
    }
  }
#pragma GCC unroll 1
  for (std::size_t k0 = 0; k0 < l1; k0 += 8) {
    CV8 v[P2][P1];
#pragma GCC unroll 5
    for (std::size_t i = 0; i < P2; ++i) {
      CV8 u[P1];
#pragma GCC unroll 5
      for (std::size_t m = 0; m < P1; ++m) u[m] = gather8(cc + 2 * (i + P2 * m + kStride * k0), kStride);
      small_dft4<P1, kInverse>(u, v[i]);
      if (i != 0) {
#pragma GCC unroll 5
        for (std::size_t j = 1; j < P1; ++j) {
          v[i][j] = kInverse ? vmul(v[i][j], w[i][j]) : vmul_conj(v[i][j], w[i][j]);
        }
      }
    }
#pragma GCC unroll 5
    for (std::size_t j = 0; j < P1; ++j) {
      CV8 u[P2];
      CV8 out[P2];
#pragma GCC unroll 5
      for (std::size_t i = 0; i < P2; ++i) u[i] = v[i][j];
      small_dft4<P2, kInverse>(u, out);
#pragma GCC unroll 5
      for (std::size_t jj = 0; jj < P2; ++jj) {
        const std::size_t at = k0 + l1 * j + l1 * P1 * jj;
        if constexpr (kPlanar) {
          _mm256_storeu_ps(ch + at, out[jj].re);
          _mm256_storeu_ps(ch + at + count, out[jj].im);
        } else {
          detail::store_joined8(ch + 2 * at, out[jj].re, out[jj].im);
        }
      }
    }
  }
}

template <bool kInverse, bool kPlanar>
bool run_fused8(int first, int second, std::size_t l1, const float* cc, float* ch,
                const float* wa) {
  if (first == 3 && second == 5) {
    return fused_passes8<3, 5, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  if (first == 5 && second == 3) {
    return fused_passes8<5, 3, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  if (first == 4 && second == 4) {
    return fused_passes8<4, 4, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  return false;
}

#endif  // TAMBREL_FFT_AVX2

template <bool kInverse, bool kPlanar>
bool run_fused(int first, int second, std::size_t l1, const float* cc, float* ch,
               const float* wa) {
  if (first == 3 && second == 5) {
    return fused_passes<3, 5, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  if (first == 5 && second == 3) {
    return fused_passes<5, 3, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  if (first == 4 && second == 4) {
    return fused_passes<4, 4, kInverse, kPlanar>(l1, cc, ch, wa), true;
  }
  return false;
}

template <bool kInverse>
void run_butterfly(int radix, std::size_t ido, std::size_t l1, std::size_t k, std::size_t i,
                   const float* cc, float* ch, const float* wa) {
  switch (radix) {
    case 2: return butterfly<2, kInverse>(ido, l1, k, i, cc, ch, wa);
    case 3: return butterfly<3, kInverse>(ido, l1, k, i, cc, ch, wa);
    case 4: return butterfly<4, kInverse>(ido, l1, k, i, cc, ch, wa);
    case 5: return butterfly<5, kInverse>(ido, l1, k, i, cc, ch, wa);
    default: base::panic("FFT pass of radix " + std::to_string(radix));
  }
}

// `planar`: the fused last passes leave their values in planes (see fused_passes).
// `wide`: the fused passes run eight lanes where the plan has their groups.
template <bool kInverse, class Pass>
void run_pass(const Pass& plan, const float* cc, float* ch, const float* wa, bool planar,
              [[maybe_unused]] bool wide) {
  if (plan.fused_first) {
    const std::size_t q = plan.ido / 4;
#if defined(TAMBREL_FFT_AVX2)
    if (wide && !plan.lane_twiddles8.empty()) {
      return run_fused_first8<kInverse>(q, cc, ch, plan.lane_twiddles8.data());
    }
#endif
    const float* w = plan.lane_twiddles.data();
    return run_fused_first<kInverse>(q, cc, ch, w);
  }
  if (plan.fused_radix != 0) {
    const int first = plan.radix;
    const int second = plan.fused_radix;
#if defined(TAMBREL_FFT_AVX2)
    if (wide && plan.l1 % 8 == 0 &&
        (planar ? run_fused8<kInverse, true>(first, second, plan.l1, cc, ch, wa)
                : run_fused8<kInverse, false>(first, second, plan.l1, cc, ch, wa))) {
      return;
    }
#endif
    if (planar ? run_fused<kInverse, true>(first, second, plan.l1, cc, ch, wa)
               : run_fused<kInverse, false>(first, second, plan.l1, cc, ch, wa)) {
      return;
    }
    base::panic("fused FFT passes of radices " + std::to_string(plan.radix) + " and " +
                std::to_string(plan.fused_radix));
  }
  switch (plan.radix) {
    case 2: return pass<2, kInverse>(plan, cc, ch, wa);
    case 3: return pass<3, kInverse>(plan, cc, ch, wa);
    case 4: return pass<4, kInverse>(plan, cc, ch, wa);
    case 5: return pass<5, kInverse>(plan, cc, ch, wa);
    default: base::panic("FFT pass of radix " + std::to_string(plan.radix));
  }
}

#if defined(TAMBREL_FFT_AVX2)
// Bins k..k+7 of split_spectrum with their partners half-k-7..half-k reversed into the
// same lanes, the same operations lane by lane; returns the first bin left.
template <bool kPlanar>
TAMBREL_AVX2 std::size_t split_groups8(const float* z, float* out, std::size_t half,
                                       const float* cosines, const float* sines,
                                       std::size_t shift, std::size_t k, std::size_t last) {
  using detail::W;
  const W one_half = _mm256_set1_ps(0.5f);
  const W sign_bit = _mm256_set1_ps(-0.0f);
  for (; k + 7 <= last; k += 8) {
    W ar, ai, br, bi;
    if constexpr (kPlanar) {
      ar = _mm256_loadu_ps(z + k), ai = _mm256_loadu_ps(z + half + k);
      br = _mm256_loadu_ps(z + half - k - 7), bi = _mm256_loadu_ps(z + 2 * half - k - 7);
    } else {
      detail::load_split8(z + 2 * k, ar, ai);
      detail::load_split8(z + 2 * (half - k - 7), br, bi);
    }
    br = detail::reverse8(br);
    bi = detail::reverse8(bi);
    const W wr = _mm256_loadu_ps(cosines + k), wi = _mm256_loadu_ps(sines + k);
    const W pr = _mm256_add_ps(ar, br), pi = _mm256_sub_ps(ai, bi);
    const W qr = _mm256_sub_ps(ar, br), qi = _mm256_add_ps(ai, bi);
    const W rr = _mm256_add_ps(_mm256_mul_ps(qr, wr), _mm256_mul_ps(qi, wi));
    const W ri = _mm256_sub_ps(_mm256_mul_ps(qi, wr), _mm256_mul_ps(qr, wi));
    detail::store_joined8(out + 2 * k - shift, _mm256_mul_ps(one_half, _mm256_add_ps(pr, ri)),
                          _mm256_mul_ps(one_half, _mm256_sub_ps(pi, rr)));
    detail::store_joined8(
        out + 2 * (half - k - 7) - shift,
        detail::reverse8(_mm256_mul_ps(one_half, _mm256_sub_ps(pr, ri))),
        detail::reverse8(_mm256_xor_ps(_mm256_mul_ps(one_half, _mm256_add_ps(pi, rr)), sign_bit)));
  }
  return k;
}

#endif  // TAMBREL_FFT_AVX2

// Separates the two real spectra of the n/2 = half values Z(k), the transform of
// z(j) = x(2j) + i x(2j+1), interleaved in z or (kPlanar) a real plane z[0, half) and an
// imaginary plane z[half, 2 half). With X(k) = E(k) + e^(-i 2 pi k/n) O(k), E and O the
// spectra of the even and odd samples, bins k and half-k are made together and written
// to their places in either order: bin k >= 1 at out[2k - shift]. `cosines` and `sines`
// hold cos and sin of 2 pi k/n.
template <bool kPlanar>
void split_spectrum(const float* z, float* out, std::size_t half, const float* cosines,
                    const float* sines, bool ordered, bool lanes, [[maybe_unused]] bool wide) {
  const std::size_t shift = ordered ? 0 : 1;
  const auto value = [&](std::size_t k) {
    return kPlanar ? C{z[k], z[half + k]} : load(z, k);
  };
  const auto values4 = [&](std::size_t k) {
    return kPlanar ? CV{l4::vload(z + k), l4::vload(z + half + k)} : load4(z + 2 * k);
  };
  const C z0 = value(0);
  out[0] = z0.re + z0.im;
  out[ordered ? 1 : 2 * half - 1] = z0.re - z0.im;
  const V one_half = l4::vsplat(0.5f);
  // Bins 1 .. last pair with half - 1 .. half - last.
  const std::size_t last = (half - 1) / 2;
  std::size_t k = 1;
#if defined(TAMBREL_FFT_AVX2)
  if (lanes && wide) k = split_groups8<kPlanar>(z, out, half, cosines, sines, shift, k, last);
#endif
  // Bins k..k+3 with their partners half-k-3..half-k reversed into the same lanes. The
  // last group ends at the last bin, running again over a few bins already written.
  while (lanes && last >= 4 && k <= last) {
    k = std::min(k, last - 3);
    const CV a = values4(k);
    const CV b = reverse4(values4(half - k - 3));
    const CV w{l4::vload(cosines + k), l4::vload(sines + k)};
    const CV p{l4::vadd(a.re, b.re), l4::vsub(a.im, b.im)};
    const CV q{l4::vsub(a.re, b.re), l4::vadd(a.im, b.im)};
    const CV r = vmul_conj(q, w);
    store4(out + 2 * k - shift, CV{l4::vmul(one_half, l4::vadd(p.re, r.im)),
                                   l4::vmul(one_half, l4::vsub(p.im, r.re))});
    store4(out + 2 * (half - k - 3) - shift,
           reverse4(CV{l4::vmul(one_half, l4::vsub(p.re, r.im)),
                       negate(l4::vmul(one_half, l4::vadd(p.im, r.re)))}));
    k += 4;
  }
  for (; k <= last; ++k) {
    const std::size_t kk = half - k;
    const C a = value(k);
    const C b = value(kk);
    const C p{a.re + b.re, a.im - b.im};
    const C q{a.re - b.re, a.im + b.im};
    const C r = mul_conj(q, C{cosines[k], sines[k]});
    out[2 * k - shift] = 0.5f * (p.re + r.im);
    out[2 * k + 1 - shift] = 0.5f * (p.im - r.re);
    out[2 * kk - shift] = 0.5f * (p.re - r.im);
    out[2 * kk + 1 - shift] = -(0.5f * (p.im + r.re));
  }
  if (half % 2 == 0) {
    // The middle bin pairs with itself: its conjugate.
    const C mid = value(half / 2);
    out[half - shift] = mid.re;
    out[half + 1 - shift] = -mid.im;
  }
}

bool only_small_primes(std::size_t n) {
  for (std::size_t r : {2u, 3u, 5u}) {
    while (n % r == 0) n /= r;
  }
  return n == 1;
}

std::array<std::int32_t, 15> factorize(std::size_t n, FftType type) {
  static constexpr std::int32_t kRealTrials[4] = {4, 2, 3, 5};
  static constexpr std::int32_t kComplexTrials[4] = {5, 3, 4, 2};
  const std::int32_t* trials = type == FftType::Real ? kRealTrials : kComplexTrials;
  std::array<std::int32_t, 15> list{};
  std::size_t rest = n;
  std::size_t count = 0;
  std::size_t product = 1;
  for (std::size_t t = 0; t < 4; ++t) {
    const auto r = static_cast<std::size_t>(trials[t]);
    while (rest % r == 0 && count < 13) {
      rest /= r;
      product *= r;
      list[2 + count] = trials[t];
      ++count;
      if (r == 2 && count != 1) {
        for (std::size_t i = count - 1; i > 0; --i) list[2 + i] = list[1 + i];
        list[2] = 2;
      }
    }
  }
  if (product != n) {
    base::panic("FFT size " + std::to_string(n) + " cannot be decomposed into factors of 2, 3, 5");
  }
  list[0] = static_cast<std::int32_t>(n);
  list[1] = static_cast<std::int32_t>(count);
  return list;
}

// Twiddles of the complex passes over `count` values: per pass of radix ip (l1 values
// already combined, ido = count/(l1 ip)) and per j = 1..ip-1, ido values
// e^(i 2 pi j l1 f/count), f = 0..ido-1. Angles and their cosines in double precision.
std::vector<float> complex_twiddles(std::size_t count, const std::vector<std::int32_t>& radices) {
  std::vector<float> w(2 * count, 0.0f);
  const double argh = 2.0 * std::numbers::pi / static_cast<double>(count);
  std::size_t l1 = 1;
  std::size_t pos = 0;
  for (const std::int32_t radix : radices) {
    const auto ip = static_cast<std::size_t>(radix);
    const std::size_t ido = count / (l1 * ip);
    for (std::size_t j = 1; j < ip; ++j) {
      w[2 * pos] = 1.0f;
      w[2 * pos + 1] = 0.0f;
      const double argld = static_cast<double>(j * l1) * argh;
      for (std::size_t f = 1; f <= ido && pos + f < count; ++f) {
        w[2 * (pos + f)] = static_cast<float>(std::cos(static_cast<double>(f) * argld));
        w[2 * (pos + f) + 1] = static_cast<float>(std::sin(static_cast<double>(f) * argld));
      }
      pos += ido;
    }
    l1 *= ip;
  }
  return w;
}

}  // namespace

std::string_view fft_type_name(FftType type) {
  return type == FftType::Real ? "Real" : "Complex";
}

PackedFft::PackedFft(std::size_t n, FftType type)
    : n_(n), complex_count_(type == FftType::Real ? n / 2 : n), type_(type) {
  const bool valid = type == FftType::Real ? n >= 32 && n % 2 == 0 : n >= 16 && n % 4 == 0;
  if (!valid || !only_small_primes(n)) {
    base::panic("invalid FFT size " + std::to_string(n) + " for " +
                std::string(fft_type_name(type)));
  }
  factor_list_ = factorize(n, type);
  passes_.assign(factor_list_.begin() + 2, factor_list_.begin() + 2 + factor_list_[1]);
  if (type == FftType::Real) {
    // The n/2-point complex transform takes the factors of n with one 2 removed: the
    // leading 2 when there is one, else the leading 4 becomes a 2.
    if (passes_.front() == 2) {
      passes_.erase(passes_.begin());
    } else {
      passes_.front() = 2;
    }
    const std::size_t half = complex_count_;
    const std::size_t count = half / 2 + 1;
    split_.resize(2 * count);
    const double theta = 2.0 * std::numbers::pi / static_cast<double>(n);
    for (std::size_t k = 0; k < count; ++k) {
      split_[k] = static_cast<float>(std::cos(theta * static_cast<double>(k)));
      split_[count + k] = static_cast<float>(std::sin(theta * static_cast<double>(k)));
    }
  }
  twiddles_ = complex_twiddles(complex_count_, passes_);
  scratch_.assign(2 * complex_count_, 0.0f);

  // The passes' groups of four butterflies: where their legs start when they are not
  // neighbours, and their twiddles lane by lane.
  wide_ = tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2;
  const float* wa = twiddles_.data();
  std::size_t l1 = 1;
  const std::size_t count = passes_.size();
  for (std::size_t s = 0; s < count; ++s) {
    const std::int32_t radix = passes_[s];
    const auto ip = static_cast<std::size_t>(radix);
    if (s == 0 && count >= 3 && radix == 4 && passes_[1] == 4 && complex_count_ / 16 >= 4) {
      // The first two passes, both of radix 4, run as one.
      Pass p;
      p.radix = 4;
      p.fused_first = true;
      p.l1 = 1;
      p.ido = complex_count_ / 4;
      p.twiddle_offset = 0;
      // The twiddles of both passes group by group, as fused_first_passes reads them.
      const std::size_t q = p.ido / 4;
      const float* wa_second = wa + 2 * 3 * p.ido;
      for (std::size_t g = 0; g < q; g += 4) {
        const std::size_t i0 = g + 4 <= q ? g : q - 4;
        const auto lanes = [&](const float* table, std::size_t at) {
          for (std::size_t l = 0; l < 4; ++l) p.lane_twiddles.push_back(table[2 * (at + l)]);
          for (std::size_t l = 0; l < 4; ++l) {
            p.lane_twiddles.push_back(table[2 * (at + l) + 1]);
          }
        };
        for (std::size_t mm = 0; mm < 4; ++mm) {
          for (std::size_t j = 1; j < 4; ++j) lanes(wa, (j - 1) * p.ido + i0 + q * mm);
        }
        for (std::size_t j = 1; j < 4; ++j) lanes(wa_second, (j - 1) * q + i0);
      }
      // The same for groups of eight, in load8's lane order, where AVX2 runs them.
      for (std::size_t g = 0; wide_ && q >= 8 && g < q; g += 8) {
        const std::size_t i0 = g + 8 <= q ? g : q - 8;
        const auto lanes = [&](const float* table, std::size_t at) {
          float re[8];
          float im[8];
          for (std::size_t l = 0; l < 8; ++l) {
            re[kLoad8Lane[l]] = table[2 * (at + l)];
            im[kLoad8Lane[l]] = table[2 * (at + l) + 1];
          }
          p.lane_twiddles8.insert(p.lane_twiddles8.end(), re, re + 8);
          p.lane_twiddles8.insert(p.lane_twiddles8.end(), im, im + 8);
        };
        for (std::size_t mm = 0; mm < 4; ++mm) {
          for (std::size_t j = 1; j < 4; ++j) lanes(wa, (j - 1) * p.ido + i0 + q * mm);
        }
        for (std::size_t j = 1; j < 4; ++j) lanes(wa_second, (j - 1) * q + i0);
      }
      plan_.push_back(std::move(p));
      wa += 2 * 3 * (complex_count_ / 4) + 2 * 3 * (complex_count_ / 16);
      l1 = 16;
      ++s;
      continue;
    }
    if (s + 2 == count) {
      // The last two passes run as one where the pair has a fused form and the
      // sub-transforms fill whole lane groups.
      const std::int32_t next = passes_[s + 1];
      const bool pair = (radix == 3 && next == 5) || (radix == 5 && next == 3) ||
                        (radix == 4 && next == 4);
      if (pair && l1 % 4 == 0) {
        Pass p;
        p.radix = radix;
        p.fused_radix = next;
        p.l1 = l1;
        p.ido = static_cast<std::size_t>(next);
        p.twiddle_offset = static_cast<std::size_t>(wa - twiddles_.data());
        plan_.push_back(std::move(p));
        break;
      }
    }
    Pass p;
    p.radix = radix;
    p.l1 = l1;
    p.ido = complex_count_ / (l1 * ip);
    p.twiddle_offset = static_cast<std::size_t>(wa - twiddles_.data());
    const std::size_t butterflies = p.ido * l1;
    p.chunks = butterflies / 4;
    const std::size_t lanes = 4 * p.chunks;
    p.starts.resize(lanes);
    for (std::size_t t = 0; t < lanes; ++t) {
      p.starts[t] = static_cast<std::uint32_t>(t % p.ido + p.ido * ip * (t / p.ido));
    }
    if (p.ido > 1) {
      p.lane_twiddles.resize(8 * (ip - 1) * p.chunks);
      p.origin.resize(lanes);
      for (std::size_t t = 0; t < lanes; ++t) {
        const std::size_t c = t / 4;
        const std::size_t l = t % 4;
        const std::size_t i = t % p.ido;
        p.origin[t] = i == 0 ? 0xffffffffu : 0u;
        for (std::size_t j = 1; j < ip; ++j) {
          float* w = p.lane_twiddles.data() + 8 * ((ip - 1) * c + (j - 1));
          w[l] = wa[2 * ((j - 1) * p.ido + i)];
          w[4 + l] = wa[2 * ((j - 1) * p.ido + i) + 1];
        }
      }
    }
    plan_.push_back(std::move(p));
    wa += 2 * (ip - 1) * (complex_count_ / (l1 * ip));
    l1 *= ip;
  }
  planar_split_ = type == FftType::Real && plan_.size() == 2 && plan_[0].fused_first &&
                  plan_[1].fused_radix != 0 && plan_[1].l1 == 16;
}

std::vector<float> PackedFft::create_buffer() const {
  return std::vector<float>(buffer_size(), 0.0f);
}

std::span<const std::int32_t> PackedFft::factors() const {
  return {factor_list_.data() + 2, static_cast<std::size_t>(factor_list_[1])};
}

void PackedFft::check_buffers(std::span<const float> input, std::span<float> output) const {
  const std::size_t size = buffer_size();
  if (input.size() < size) {
    base::panic("FFT input length must be at least " + std::to_string(size) + ", got " +
                std::to_string(input.size()));
  }
  if (output.size() != size) {
    base::panic("FFT output length must be " + std::to_string(size) + ", got " +
                std::to_string(output.size()));
  }
  const float* in = input.data();
  const float* out = output.data();
  if (in < out + size && out < in + size) base::panic("FFT input and output must not overlap");
}

// Pass 0 reads `input` and writes `first`; later passes alternate between `first` and
// `second`. Callers choose `first` so that the last pass writes their output.
void PackedFft::run_passes(const float* input, float* first, float* second, int sign,
                           bool planar) const {
  const float* src = input;
  float* dst = first;
  for (const Pass& p : plan_) {
    if (sign > 0) {
      run_pass<true>(p, src, dst, twiddles_.data() + p.twiddle_offset, planar, wide_);
    } else {
      run_pass<false>(p, src, dst, twiddles_.data() + p.twiddle_offset, planar, wide_);
    }
    src = dst;
    dst = dst == first ? second : first;
  }
}

void PackedFft::forward(std::span<const float> input, std::span<float> output, bool ordered) {
  transform_forward(input, output, ordered, true);
}

void PackedFft::forward_scalar(std::span<const float> input, std::span<float> output,
                               bool ordered) {
  transform_forward(input, output, ordered, false);
}

void PackedFft::backward(std::span<const float> input, std::span<float> output, bool ordered) {
  transform_backward(input, output, ordered, true);
}

void PackedFft::backward_scalar(std::span<const float> input, std::span<float> output,
                                bool ordered) {
  transform_backward(input, output, ordered, false);
}

// The scalar passes, one butterfly at a time, in the order of the factor list.
void PackedFft::run_scalar_passes(const float* input, float* first, float* second,
                                  int sign) const {
  const float* src = input;
  float* dst = first;
  const float* wa = twiddles_.data();
  std::size_t l1 = 1;
  for (const std::int32_t radix : passes_) {
    const auto ip = static_cast<std::size_t>(radix);
    const std::size_t ido = complex_count_ / (l1 * ip);
    for (std::size_t k = 0; k < l1; ++k) {
      for (std::size_t i = 0; i < ido; ++i) {
        if (sign > 0) {
          run_butterfly<true>(radix, ido, l1, k, i, src, dst, wa);
        } else {
          run_butterfly<false>(radix, ido, l1, k, i, src, dst, wa);
        }
      }
    }
    wa += 2 * (ip - 1) * ido;
    l1 *= ip;
    src = dst;
    dst = dst == first ? second : first;
  }
}

void PackedFft::run(bool lanes, const float* input, float* first, float* second, int sign,
                    bool planar) const {
  if (lanes) {
    run_passes(input, first, second, sign, planar);
  } else {
    run_scalar_passes(input, first, second, sign);
  }
}

void PackedFft::transform_forward(std::span<const float> input, std::span<float> output,
                                  bool ordered, bool lanes) {
  check_buffers(input, output);
  float* out = output.data();
  float* scratch = scratch_.data();
  const bool odd = (lanes ? plan_.size() : passes_.size()) % 2 == 1;
  if (type_ == FftType::Complex) {
    run(lanes, input.data(), odd ? out : scratch, odd ? scratch : out, -1);
    return;
  }
  // The passes end in the scratch buffer.
  const bool planar = lanes && planar_split_;
  const float* cosines = split_.data();
  const float* sines = cosines + split_.size() / 2;
  run(lanes, input.data(), odd ? scratch : out, odd ? out : scratch, -1, planar);
  if (planar) {
    split_spectrum<true>(scratch, out, complex_count_, cosines, sines, ordered, true, wide_);
  } else {
    split_spectrum<false>(scratch, out, complex_count_, cosines, sines, ordered, lanes, wide_);
  }
}

void PackedFft::transform_backward(std::span<const float> input, std::span<float> output,
                                   bool ordered, bool lanes) {
  check_buffers(input, output);
  float* out = output.data();
  float* scratch = scratch_.data();
  const bool odd = (lanes ? plan_.size() : passes_.size()) % 2 == 1;
  if (type_ == FftType::Complex) {
    run(lanes, input.data(), odd ? out : scratch, odd ? scratch : out, +1);
    return;
  }

  // Rebuild 2 Z(k) = 2 (E(k) + i O(k)) from the real spectrum, read in either order, into
  // the buffer from which the passes end in `out`.
  const float* in = input.data();
  const std::size_t half = complex_count_;
  const std::size_t shift = ordered ? 0 : 1;
  const auto bin = [&](std::size_t k) { return C{in[2 * k - shift], in[2 * k + 1 - shift]}; };
  const float x0 = in[0];
  const float xn = ordered ? in[1] : in[n_ - 1];
  float* z = odd ? scratch : out;
  float* other = odd ? out : scratch;
  const float* cosines = split_.data();
  const float* sines = cosines + split_.size() / 2;
  z[0] = x0 + xn;
  z[1] = x0 - xn;
  std::size_t k = 1;
  for (; lanes && 2 * (k + 3) < half; k += 4) {
    const CV a = load4(in + 2 * k - shift);
    const CV b = reverse4(load4(in + 2 * (half - k - 3) - shift));
    const CV w{l4::vload(cosines + k), l4::vload(sines + k)};
    const CV p{l4::vadd(a.re, b.re), l4::vsub(a.im, b.im)};
    const CV q{l4::vsub(a.re, b.re), l4::vadd(a.im, b.im)};
    const CV r = vmul(q, w);
    store4(z + 2 * k, CV{l4::vsub(p.re, r.im), l4::vadd(p.im, r.re)});
    store4(z + 2 * (half - k - 3), reverse4(CV{l4::vadd(p.re, r.im), l4::vsub(r.re, p.im)}));
  }
  for (; 2 * k < half; ++k) {
    const std::size_t kk = half - k;
    const C a = bin(k);
    const C b = bin(kk);
    const C p{a.re + b.re, a.im - b.im};
    const C q{a.re - b.re, a.im + b.im};
    const C r = mul(q, C{cosines[k], sines[k]});
    store(z, k, C{p.re - r.im, p.im + r.re});
    store(z, kk, C{p.re + r.im, r.re - p.im});
  }
  if (half % 2 == 0) {
    const C mid = bin(half / 2);
    store(z, half / 2, C{2.0f * mid.re, -(2.0f * mid.im)});
  }
  run(lanes, z, other, z, +1);
}

void PackedFft::convolve_accumulate(std::span<const float> a, std::span<const float> b,
                                    std::span<float> ab, float scaling) const {
  const std::size_t size = buffer_size();
  if (a.size() < size || b.size() < size || ab.size() < size) {
    base::panic("convolve_accumulate buffers must hold " + std::to_string(size) + " floats");
  }
  std::size_t first = 0;
  std::size_t last = size;
  if (type_ == FftType::Real) {
    ab[0] += scaling * (a[0] * b[0]);
    ab[n_ - 1] += scaling * (a[n_ - 1] * b[n_ - 1]);
    first = 1;
    last = n_ - 1;
  }
  for (std::size_t i = first; i < last; i += 2) {
    const float re = a[i] * b[i] - a[i + 1] * b[i + 1];
    const float im = a[i + 1] * b[i] + a[i] * b[i + 1];
    ab[i] += scaling * re;
    ab[i + 1] += scaling * im;
  }
}

}  // namespace tambrel_fft::packed_fft
