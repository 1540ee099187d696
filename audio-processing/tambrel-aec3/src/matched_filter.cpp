// Matched-filter lag search over the decimated render history. The 4-lane form of the
// filter pass is written on the shared lane type (SSE2 on x86-64, NEON on 64-bit Arm, a
// portable form elsewhere); the window energies use SSE2 where available and a portable
// form otherwise; all keep exactly the same lane-wise order of operations. Each sample's adaptation runs in
// the same pass over the taps as the next sample's output, every window is summed whole
// (from a linear copy where it crosses the ring end), and the window energies come from
// lane sums shared between samples.
#include "tambrel_aec3/matched_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "tambrel_simd/lanes4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TAMBREL_AEC3_AVX2 1
#endif

namespace tambrel_aec3::matched_filter {
namespace {

constexpr std::int32_t kOnsetUpdatesNeeded = 50;
constexpr float kPartialErrorSmoothing = 0.015f;
constexpr float kOnsetErrorThreshold = 0.5f;

// The total of four lane sums, (l0 + l2) + (l1 + l3), for the eight-lane passes.
#if defined(TAMBREL_AEC3_AVX2)
float lane_total(__m128 v) {
  const __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
}
#endif

// One pass over the taps of up to kMaxInterleaved filters, four taps per lane group,
// the filters interleaved so that each filter's running lane sums hide one another's
// latency. Each filter's output is four running lane sums from 0, combined by
// lane_total. x[f] is filter f's output window; its adaptation window starts one sample
// later (the render history runs backwards, so that is the window of the sample just
// done). Per filter and tap group:
//   kAdapt: h[f] += alpha[f]·x[f][k + 1];
//   kDot:   lanes[f] += h[f]·x[f][k] with the taps as just updated, and dots[f] = the
//           lanes' total afterwards;
//   kTrace: filter 0 adds (y − its lanes' total after each group g)² to partial[g]
//           (n a multiple of 16).
constexpr std::size_t kMaxInterleaved = 6;

template <std::size_t N, bool kAdapt, bool kDot, bool kTrace>
void fused_pass(float* const* taps, const float* const* windows, const float* alpha,
                std::size_t n, float* dots, float y, float* partial) {
  float* h[N];
  const float* x[N];
  for (std::size_t f = 0; f < N; ++f) {
    h[f] = taps[f];
    x[f] = windows[f];
  }
  // Four taps per lane group: SSE2 on x86-64, NEON on 64-bit Arm, plain floats elsewhere.
  namespace l4 = tambrel_simd::lanes4;
  using l4::V;
  V acc[N];
  V a[N];
  for (std::size_t f = 0; f < N; ++f) {
    acc[f] = l4::vzero();
    a[f] = l4::vsplat(alpha[f]);
  }
  const auto group = [&](std::size_t k) {
#pragma GCC unroll 6
    for (std::size_t f = 0; f < N; ++f) {
      V hv = l4::vload(h[f] + k);
      if constexpr (kAdapt) {
        hv = l4::vadd(hv, l4::vmul(a[f], l4::vload(x[f] + k + 1)));
        l4::vstore(h[f] + k, hv);
      }
      if constexpr (kDot) acc[f] = l4::vadd(acc[f], l4::vmul(hv, l4::vload(x[f] + k)));
    }
  };
  if constexpr (kTrace) {
    // Four groups at a time: their lanes transposed give the four totals at once, each
    // formed as lane_total does.
    const V yv = l4::vsplat(y);
    for (std::size_t k = 0; k < n; k += 16) {
      group(k);
      V r0 = acc[0];
      group(k + 4);
      V r1 = acc[0];
      group(k + 8);
      V r2 = acc[0];
      group(k + 12);
      V r3 = acc[0];
      l4::transpose(r0, r1, r2, r3);  // r_l = lane l of the four groups
      const V pe = l4::vsub(yv, l4::vadd(l4::vadd(r0, r2), l4::vadd(r1, r3)));
      float* p = partial + k / 4;
      l4::vstore(p, l4::vadd(l4::vload(p), l4::vmul(pe, pe)));
    }
  } else {
    for (std::size_t k = 0; k < n; k += 4) group(k);
  }
  if constexpr (kDot) {
    for (std::size_t f = 0; f < N; ++f) dots[f] = l4::lane_sum(acc[f]);
  }
}

#if defined(TAMBREL_AEC3_AVX2)
// One filter's adaptation of eight taps from k (kAdapt) and their products with the
// output window (kDot).
template <bool kAdapt>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 taps8(float* h, const float* x, __m256 a,
                                                                std::size_t k) {
  __m256 hv = _mm256_loadu_ps(h + k);
  if constexpr (kAdapt) {
    hv = _mm256_add_ps(hv, _mm256_mul_ps(a, _mm256_loadu_ps(x + k + 1)));
    _mm256_storeu_ps(h + k, hv);
  }
  return hv;
}

// Filter f's four lane sums as they stand: a half of pair[f / 2], or `single` for the
// last of an odd count.
template <std::size_t N, std::size_t f>
[[gnu::target("avx2"), gnu::always_inline]] inline __m128 lane_sums_of(
    const __m256 (&pair)[N / 2 + 1], __m128 single) {
  if constexpr (N % 2 == 1 && f == N - 1) {
    return single;
  } else if constexpr (f % 2 == 0) {
    return _mm256_castps256_ps128(pair[f / 2]);
  } else {
    return _mm256_extractf128_ps(pair[f / 2], 1);
  }
}

// Whether filter f of a pass of N adapts: all do with kAdapt, except the last one with
// kLastStill.
template <std::size_t N, bool kAdapt, bool kLastStill>
constexpr bool adapts(std::size_t f) {
  return kAdapt && !(kLastStill && f == N - 1);
}

// Filters 2q and 2q + 1 of group8: their lane sums share pair[q] (low and high half).
template <std::size_t N, bool kAdapt, bool kDot, std::size_t kTraced, bool kLastStill,
          std::size_t q>
[[gnu::target("avx2"), gnu::always_inline]] inline void pair8(
    float* const (&h)[N], const float* const (&x)[N], const __m256 (&a)[N],
    __m256 (&pair)[N / 2 + 1], std::size_t k, __m128& after_low) {
  constexpr std::size_t f = 2 * q;
  const __m256 hf = taps8<adapts<N, kAdapt, kLastStill>(f)>(h[f], x[f], a[f], k);
  const __m256 hg = taps8<adapts<N, kAdapt, kLastStill>(f + 1)>(h[f + 1], x[f + 1], a[f + 1], k);
  if constexpr (kDot) {
    const __m256 pf = _mm256_mul_ps(hf, _mm256_loadu_ps(x[f] + k));
    const __m256 pg = _mm256_mul_ps(hg, _mm256_loadu_ps(x[f + 1] + k));
    pair[q] = _mm256_add_ps(pair[q], _mm256_permute2f128_ps(pf, pg, 0x20));
    if constexpr (kTraced == f) after_low = _mm256_castps256_ps128(pair[q]);
    if constexpr (kTraced == f + 1) after_low = _mm256_extractf128_ps(pair[q], 1);
    pair[q] = _mm256_add_ps(pair[q], _mm256_permute2f128_ps(pf, pg, 0x31));
  }
}

// One step of fused_pass_avx2: eight taps from k of every filter. Filters 2q and 2q + 1
// keep their lane sums in the low and high half of pair[q], so that one addition takes
// a group of four products of each; the last of an odd count keeps its own four lane
// sums in `single`. With kLastStill the last filter only forms its products. `after_low`
// gets filter kTraced's lane sums after the first four taps (kTraced < N).
template <std::size_t N, bool kAdapt, bool kDot, std::size_t kTraced, bool kLastStill>
[[gnu::target("avx2"), gnu::always_inline]] inline void group8(
    float* const (&h)[N], const float* const (&x)[N], const __m256 (&a)[N],
    __m256 (&pair)[N / 2 + 1], __m128& single, std::size_t k, __m128& after_low) {
  static_assert(N <= 6);
  if constexpr (N / 2 > 0) {
    pair8<N, kAdapt, kDot, kTraced, kLastStill, 0>(h, x, a, pair, k, after_low);
  }
  if constexpr (N / 2 > 1) {
    pair8<N, kAdapt, kDot, kTraced, kLastStill, 1>(h, x, a, pair, k, after_low);
  }
  if constexpr (N / 2 > 2) {
    pair8<N, kAdapt, kDot, kTraced, kLastStill, 2>(h, x, a, pair, k, after_low);
  }
  if constexpr (N % 2 == 1) {
    constexpr std::size_t f = N - 1;
    const __m256 hv = taps8<adapts<N, kAdapt, kLastStill>(f)>(h[f], x[f], a[f], k);
    if constexpr (kDot) {
      const __m256 p = _mm256_mul_ps(hv, _mm256_loadu_ps(x[f] + k));
      single = _mm_add_ps(single, _mm256_castps256_ps128(p));
      if constexpr (kTraced == f) after_low = single;
      single = _mm_add_ps(single, _mm256_extractf128_ps(p, 1));
    }
  }
}

// fused_pass with eight taps per load and product (n a multiple of 8): the adaptation
// is element-wise, and each product's low then high four taps are added to the lane
// sums, which is the order of two groups of four. The partial errors are those of filter
// kTraced (none when kTraced = N); with kLastStill the last filter does not adapt, so
// that a filter that only forms its output shares the pass of those that adapt.
template <std::size_t N, bool kAdapt, bool kDot, std::size_t kTraced, bool kLastStill = false>
[[gnu::target("avx2")]] void fused_pass_avx2(float* const* taps, const float* const* windows,
                                             const float* alpha, std::size_t n, float* dots,
                                             float y, float* partial) {
  float* h[N];
  const float* x[N];
  __m256 a[N];
  __m256 pair[N / 2 + 1];
  __m128 single = _mm_setzero_ps();
  for (std::size_t f = 0; f < N; ++f) {
    h[f] = taps[f];
    x[f] = windows[f];
    a[f] = _mm256_set1_ps(alpha[f]);
  }
  for (auto& v : pair) v = _mm256_setzero_ps();
  if constexpr (kTraced < N) {
    const __m128 yv = _mm_set1_ps(y);
    for (std::size_t k = 0; k < n; k += 16) {
      __m128 r0;
      __m128 r2;
      group8<N, kAdapt, kDot, kTraced, kLastStill>(h, x, a, pair, single, k, r0);
      __m128 r1 = lane_sums_of<N, kTraced>(pair, single);
      group8<N, kAdapt, kDot, kTraced, kLastStill>(h, x, a, pair, single, k + 8, r2);
      __m128 r3 = lane_sums_of<N, kTraced>(pair, single);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 pe = _mm_sub_ps(yv, _mm_add_ps(_mm_add_ps(r0, r2), _mm_add_ps(r1, r3)));
      float* p = partial + k / 4;
      _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm_mul_ps(pe, pe)));
    }
  } else {
    __m128 unused;
    for (std::size_t k = 0; k < n; k += 8) {
      group8<N, kAdapt, kDot, N, kLastStill>(h, x, a, pair, single, k, unused);
    }
  }
  if constexpr (kDot) {
    for (std::size_t q = 0; q < N / 2; ++q) {
      dots[2 * q] = lane_total(_mm256_castps256_ps128(pair[q]));
      dots[2 * q + 1] = lane_total(_mm256_extractf128_ps(pair[q], 1));
    }
    if constexpr (N % 2 == 1) dots[N - 1] = lane_total(single);
  }
}
#endif

// Calls run(std::integral_constant<std::size_t, N>) with N = count, 1 ≤ count ≤
// kMaxInterleaved.
template <class Run>
void with_count(std::size_t count, Run run) {
  switch (count) {
    case 1: run(std::integral_constant<std::size_t, 1>{}); break;
    case 2: run(std::integral_constant<std::size_t, 2>{}); break;
    case 3: run(std::integral_constant<std::size_t, 3>{}); break;
    case 4: run(std::integral_constant<std::size_t, 4>{}); break;
    case 5: run(std::integral_constant<std::size_t, 5>{}); break;
    default: run(std::integral_constant<std::size_t, kMaxInterleaved>{}); break;
  }
}

template <bool kAdapt, bool kDot, bool kTrace>
void fused_pass_of([[maybe_unused]] bool wide, std::size_t count, float* const* h,
                   const float* const* x, const float* alpha, std::size_t n, float* dots, float y,
                   float* partial) {
#if defined(TAMBREL_AEC3_AVX2)
  if (wide && n % 8 == 0) {
    with_count(count, [&](auto c) {
      fused_pass_avx2<c(), kAdapt, kDot, kTrace ? 0 : c()>(h, x, alpha, n, dots, y, partial);
    });
    return;
  }
#endif
  with_count(count, [&](auto c) {
    fused_pass<c(), kAdapt, kDot, kTrace>(h, x, alpha, n, dots, y, partial);
  });
}

#if defined(TAMBREL_AEC3_AVX2)
// `count` filters (2 ≤ count ≤ kMaxInterleaved) in one eight-lane pass: all but the
// last adapt and form their next output, the last only forms its output; `traced` is
// the filter that adds its partial errors against y (count: none). n a multiple of 16.
void adapting_and_one_still_avx2(std::size_t count, std::size_t traced, float* const* h,
                                 const float* const* x, const float* alpha, std::size_t n,
                                 float* dots, float y, float* partial) {
  with_count(count, [&](auto c) {
    constexpr std::size_t N = c();
    if constexpr (N >= 2) {
      if (traced == 0) {
        fused_pass_avx2<N, true, true, 0, true>(h, x, alpha, n, dots, y, partial);
      } else if (traced == N - 1) {
        fused_pass_avx2<N, true, true, N - 1, true>(h, x, alpha, n, dots, y, partial);
      } else {
        fused_pass_avx2<N, true, true, N, true>(h, x, alpha, n, dots, y, partial);
      }
    }
  });
}
#endif

// `count` filters in passes of up to kMaxInterleaved; with `partial`, the first filter
// adds its partial errors against y (see fused_pass).
template <bool kAdapt, bool kDot>
void fused_batch(bool wide, std::size_t count, float* const* h, const float* const* x,
                 const float* alpha, std::size_t n, float* dots, float y, float* partial) {
  while (count > 0) {
    const std::size_t c = std::min(count, kMaxInterleaved);
    if (partial != nullptr) {
      fused_pass_of<kAdapt, kDot, true>(wide, c, h, x, alpha, n, dots, y, partial);
    } else {
      fused_pass_of<kAdapt, kDot, false>(wide, c, h, x, alpha, n, dots, y, partial);
    }
    partial = nullptr;
    h += c;
    x += c;
    alpha += c;
    dots += c;
    count -= c;
  }
}

// The four lane sums of x[k]² over n taps (n a multiple of 4) for N windows, each from 0
// in tap order: lane l of window w is Σ_m x_w[4m + l]².
template <std::size_t N>
void energy_lanes_pass(const float* const* windows, std::size_t n, float* lanes) {
  const float* x[N];
  for (std::size_t f = 0; f < N; ++f) x[f] = windows[f];
#if defined(__SSE2__)
  __m128 e[N];
  for (auto& v : e) v = _mm_setzero_ps();
  for (std::size_t k = 0; k < n; k += 4) {
#pragma GCC unroll 6
    for (std::size_t f = 0; f < N; ++f) {
      const __m128 xv = _mm_loadu_ps(x[f] + k);
      e[f] = _mm_add_ps(e[f], _mm_mul_ps(xv, xv));
    }
  }
  for (std::size_t f = 0; f < N; ++f) _mm_storeu_ps(lanes + 4 * f, e[f]);
#else
  for (std::size_t f = 0; f < N; ++f) {
    std::array<float, 4> e{};
    for (std::size_t k = 0; k < n; k += 4) {
      for (std::size_t l = 0; l < 4; ++l) e[l] += x[f][k + l] * x[f][k + l];
    }
    std::copy(e.begin(), e.end(), lanes + 4 * f);
  }
#endif
}

#if defined(__SSE2__)
// energy_lanes for the P windows of one filter at offsets 0, 4, …, 4(P − 1) from x: they
// read the same groups of four, so each group is squared once and added to every window
// that holds it, in each window's own order.
template <std::size_t P>
void staggered_energy_lanes(const float* x, std::size_t n, float* lanes) {
  __m128 e[P];
  for (auto& v : e) v = _mm_setzero_ps();
  // Window q holds groups q … q + n/4 − 1 (n/4 ≥ P).
  const std::size_t per_window = n / 4;
  const auto square = [&](std::size_t t) {
    const __m128 v = _mm_loadu_ps(x + 4 * t);
    return _mm_mul_ps(v, v);
  };
  for (std::size_t t = 0; t + 1 < P; ++t) {
    const __m128 sq = square(t);
    for (std::size_t q = 0; q <= t; ++q) e[q] = _mm_add_ps(e[q], sq);
  }
  for (std::size_t t = P - 1; t < per_window; ++t) {
    const __m128 sq = square(t);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) e[q] = _mm_add_ps(e[q], sq);
  }
  for (std::size_t t = per_window; t + 1 < per_window + P; ++t) {
    const __m128 sq = square(t);
    for (std::size_t q = t - per_window + 1; q < P; ++q) e[q] = _mm_add_ps(e[q], sq);
  }
  for (std::size_t q = 0; q < P; ++q) _mm_storeu_ps(lanes + 4 * q, e[q]);
}
#endif

#if defined(TAMBREL_AEC3_AVX2)
// Eight-lane lane sums of one filter for staggered_energy_lanes5_avx2: windows 0 and 1,
// 2 and 3 side by side, window 4 alone.
struct StaggeredSums {
  __m256 e01;
  __m256 e23;
  __m128 e4;
};

// The first four groups of x, each added to the windows that start at or before it.
[[gnu::target("avx2"), gnu::always_inline]] inline StaggeredSums staggered_head(const float* x) {
  __m128 e[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (std::size_t t = 0; t < 4; ++t) {
    const __m128 v = _mm_loadu_ps(x + 4 * t);
    const __m128 sq = _mm_mul_ps(v, v);
    for (std::size_t q = 0; q <= t; ++q) e[q] = _mm_add_ps(e[q], sq);
  }
  return {_mm256_setr_m128(e[0], e[1]), _mm256_setr_m128(e[2], e[3]), _mm_setzero_ps()};
}

// Group t of x, held by all five windows.
[[gnu::target("avx2"), gnu::always_inline]] inline void staggered_middle(const float* x,
                                                                        std::size_t t,
                                                                        StaggeredSums& s) {
  const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + 4 * t));
  const __m256 sq = _mm256_mul_ps(v, v);
  s.e01 = _mm256_add_ps(s.e01, sq);
  s.e23 = _mm256_add_ps(s.e23, sq);
  s.e4 = _mm_add_ps(s.e4, _mm256_castps256_ps128(sq));
}

// The last four groups (from group `per_window`), each added to the windows that hold
// it, and the five windows' lane sums stored.
[[gnu::target("avx2"), gnu::always_inline]] inline void staggered_tail(const float* x,
                                                                      std::size_t per_window,
                                                                      const StaggeredSums& s,
                                                                      float* lanes) {
  __m128 e[5] = {_mm256_castps256_ps128(s.e01), _mm256_extractf128_ps(s.e01, 1),
                 _mm256_castps256_ps128(s.e23), _mm256_extractf128_ps(s.e23, 1), s.e4};
  for (std::size_t t = per_window; t < per_window + 4; ++t) {
    const __m128 v = _mm_loadu_ps(x + 4 * t);
    const __m128 sq = _mm_mul_ps(v, v);
    for (std::size_t q = t - per_window + 1; q < 5; ++q) e[q] = _mm_add_ps(e[q], sq);
  }
  for (std::size_t q = 0; q < 5; ++q) _mm_storeu_ps(lanes + 4 * q, e[q]);
}

// staggered_energy_lanes for the five windows of each of F filters (x[f], lanes[f]), the
// middle groups (held by every window) squared once into both halves of an eight-lane
// register and added to windows 0 and 1, 2 and 3 side by side and to window 4 alone, the
// filters' chains of additions side by side: each window's lane sums take the same
// squares in the same order. Window 4 starts at group 4, so its sums start there.
template <std::size_t F>
[[gnu::target("avx2")]] void staggered_energy_lanes5_avx2(const float* const* x, std::size_t n,
                                                          float* const* lanes) {
  static_assert(F >= 1 && F <= 5);
  const std::size_t per_window = n / 4;
  const float* x0 = x[0];
  const float* x1 = F > 1 ? x[1] : x0;
  const float* x2 = F > 2 ? x[2] : x0;
  const float* x3 = F > 3 ? x[3] : x0;
  const float* x4 = F > 4 ? x[4] : x0;
  StaggeredSums s0 = staggered_head(x0);
  StaggeredSums s1 = F > 1 ? staggered_head(x1) : s0;
  StaggeredSums s2 = F > 2 ? staggered_head(x2) : s0;
  StaggeredSums s3 = F > 3 ? staggered_head(x3) : s0;
  StaggeredSums s4 = F > 4 ? staggered_head(x4) : s0;
  for (std::size_t t = 4; t < per_window; ++t) {
    staggered_middle(x0, t, s0);
    if constexpr (F > 1) staggered_middle(x1, t, s1);
    if constexpr (F > 2) staggered_middle(x2, t, s2);
    if constexpr (F > 3) staggered_middle(x3, t, s3);
    if constexpr (F > 4) staggered_middle(x4, t, s4);
  }
  staggered_tail(x0, per_window, s0, lanes[0]);
  if constexpr (F > 1) staggered_tail(x1, per_window, s1, lanes[1]);
  if constexpr (F > 2) staggered_tail(x2, per_window, s2, lanes[2]);
  if constexpr (F > 3) staggered_tail(x3, per_window, s3, lanes[3]);
  if constexpr (F > 4) staggered_tail(x4, per_window, s4, lanes[4]);
}
#endif

void energy_lanes(const float* const* windows, std::size_t count, std::size_t n, float* lanes) {
  while (count > 0) {
    const std::size_t c = std::min(count, kMaxInterleaved);
    switch (c) {
      case 1: energy_lanes_pass<1>(windows, n, lanes); break;
      case 2: energy_lanes_pass<2>(windows, n, lanes); break;
      case 3: energy_lanes_pass<3>(windows, n, lanes); break;
      case 4: energy_lanes_pass<4>(windows, n, lanes); break;
      case 5: energy_lanes_pass<5>(windows, n, lanes); break;
      default: energy_lanes_pass<kMaxInterleaved>(windows, n, lanes); break;
    }
    windows += c;
    lanes += 4 * c;
    count -= c;
  }
}

// Σ h[k]·x[k] and Σ x[k]² in order, one running sum each.
void dot_and_energy_in_order(const float* h, const float* x, std::size_t n, float& s,
                             float& x2) {
  for (std::size_t k = 0; k < n; ++k) {
    s += h[k] * x[k];
    x2 += x[k] * x[k];
  }
}

// h[k] += alpha·x[k], four taps per lane group where available.
void adapt(float* h, const float* x, std::size_t n, float alpha) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 a = _mm_set1_ps(alpha);
#pragma GCC unroll 4
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_ps(h + k, _mm_add_ps(_mm_loadu_ps(h + k), _mm_mul_ps(a, _mm_loadu_ps(x + k))));
  }
#endif
  for (; k < n; ++k) h[k] += alpha * x[k];
}

}  // namespace

namespace {

// The tap-by-tap rule in its general form (any length, NaN taps included).
std::size_t max_square_peak_scan(std::span<const float> h) {
  const std::size_t n = h.size();
  if (n < 2) return 0;
  float max_even = h[0] * h[0];
  float max_odd = h[1] * h[1];
  std::size_t even = 0;
  std::size_t odd = 1;
  std::size_t k = 2;
#if defined(__SSE2__)
  // Groups of four taps in lanes 0..3 (lanes 0 and 2 hold even taps, 1 and 3 odd ones),
  // kStates groups per step in independent states. Each lane keeps its first largest
  // square; the lanes of one parity then give the first largest square of that parity,
  // as the tap-by-tap scan does.
  constexpr std::size_t kStates = 4;
  if (n >= 2 + 4 * kStates) {
    __m128 best[kStates];
    __m128i best_index[kStates];
    __m128i index[kStates];
    for (std::size_t q = 0; q < kStates; ++q) {
      best[q] = _mm_setr_ps(max_even, max_odd, max_even, max_odd);
      best_index[q] = _mm_setr_epi32(0, 1, 0, 1);
      const auto base = static_cast<std::int32_t>(2 + 4 * q);
      index[q] = _mm_setr_epi32(base, base + 1, base + 2, base + 3);
    }
    const __m128i step = _mm_set1_epi32(static_cast<std::int32_t>(4 * kStates));
    for (; k + 4 * kStates <= n; k += 4 * kStates) {
      for (std::size_t q = 0; q < kStates; ++q) {
        const __m128 v = _mm_loadu_ps(h.data() + k + 4 * q);
        const __m128 square = _mm_mul_ps(v, v);
        const __m128 larger = _mm_cmpgt_ps(square, best[q]);
        best[q] = _mm_or_ps(_mm_and_ps(larger, square), _mm_andnot_ps(larger, best[q]));
        const __m128i take = _mm_castps_si128(larger);
        best_index[q] =
            _mm_or_si128(_mm_and_si128(take, index[q]), _mm_andnot_si128(take, best_index[q]));
        index[q] = _mm_add_epi32(index[q], step);
      }
    }
    for (std::size_t q = 0; q < kStates; ++q) {
      alignas(16) std::array<float, 4> values{};
      alignas(16) std::array<std::int32_t, 4> indices{};
      _mm_store_ps(values.data(), best[q]);
      _mm_store_si128(reinterpret_cast<__m128i*>(indices.data()), best_index[q]);
      for (std::size_t l = 0; l < 4; ++l) {
        float& max = (l % 2 == 0) ? max_even : max_odd;
        std::size_t& at = (l % 2 == 0) ? even : odd;
        const auto i = static_cast<std::size_t>(indices[l]);
        if (values[l] > max || (!(max > values[l]) && i < at)) {
          max = values[l];
          at = i;
        }
      }
    }
  }
#endif
  for (; k < n - 1; k += 2) {
    const float e = h[k] * h[k];
    const float o = h[k + 1] * h[k + 1];
    if (e > max_even) {
      max_even = e;
      even = k;
    }
    if (o > max_odd) {
      max_odd = o;
      odd = k + 1;
    }
  }
  std::size_t best = max_odd > max_even ? odd : even;
  float best_square = h[best] * h[best];
  if (h[n - 1] * h[n - 1] > best_square) best = n - 1;
  return best;
}

}  // namespace

#if defined(TAMBREL_AEC3_AVX2)
// max_square_peak_index's search for a length that is a multiple of 16 without NaN taps,
// sixteen taps a step: even taps sit in the even lanes, odd ones in the odd lanes.
// Returns n when a NaN tap is seen (the tap-by-tap rule then decides).
[[gnu::target("avx2")]] std::size_t max_square_peak_avx2(const float* p, std::size_t n) {
  __m256 first = _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p));
  __m256 second = _mm256_mul_ps(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 8));
  __m256 unordered = _mm256_or_ps(_mm256_cmp_ps(first, first, _CMP_UNORD_Q),
                                  _mm256_cmp_ps(second, second, _CMP_UNORD_Q));
  for (std::size_t k = 16; k < n; k += 16) {
    const __m256 sa = _mm256_mul_ps(_mm256_loadu_ps(p + k), _mm256_loadu_ps(p + k));
    const __m256 sb = _mm256_mul_ps(_mm256_loadu_ps(p + k + 8), _mm256_loadu_ps(p + k + 8));
    first = _mm256_max_ps(first, sa);
    second = _mm256_max_ps(second, sb);
    unordered = _mm256_or_ps(unordered, _mm256_or_ps(_mm256_cmp_ps(sa, sa, _CMP_UNORD_Q),
                                                     _mm256_cmp_ps(sb, sb, _CMP_UNORD_Q)));
  }
  if (_mm256_movemask_ps(unordered) != 0) return n;
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(first, second));
  float even = lanes[0];
  float odd = lanes[1];
  for (std::size_t l = 2; l < 8; l += 2) {
    even = std::max(even, lanes[l]);
    odd = std::max(odd, lanes[l + 1]);
  }
  const bool take_odd = odd > even;
  const __m256 target = _mm256_set1_ps(take_odd ? odd : even);
  const int parity = take_odd ? 0b10101010 : 0b01010101;
  for (std::size_t k = 0; k < n; k += 8) {
    const __m256 v = _mm256_loadu_ps(p + k);
    const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_mul_ps(v, v), target, _CMP_EQ_OQ)) &
                    parity;
    if (hit != 0) return k + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hit)));
  }
  return n;
}
#endif

std::size_t max_square_peak_index(std::span<const float> h) {
#if defined(TAMBREL_AEC3_AVX2)
  if (h.size() >= 16 && h.size() % 16 == 0 &&
      tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2) {
    const std::size_t at = max_square_peak_avx2(h.data(), h.size());
    if (at < h.size()) return at;
    return max_square_peak_scan(h);
  }
#endif
#if defined(__SSE2__)
  // A length that is a multiple of four puts every even tap in lanes 0 and 2 and every
  // odd tap, the last one included, in lanes 1 and 3. Without NaN taps the rule then
  // picks the first tap of the parity with the larger largest square (even on a tie)
  // that reaches it: find the two largest squares, then that tap.
  const std::size_t n = h.size();
  if (n >= 8 && n % 4 == 0) {
    const float* p = h.data();
    __m128 first = _mm_mul_ps(_mm_loadu_ps(p), _mm_loadu_ps(p));
    __m128 second = _mm_mul_ps(_mm_loadu_ps(p + 4), _mm_loadu_ps(p + 4));
    __m128 unordered =
        _mm_or_ps(_mm_cmpunord_ps(first, first), _mm_cmpunord_ps(second, second));
    for (std::size_t k = 8; k < n; k += 8) {
      const __m128 a = _mm_loadu_ps(p + k);
      const __m128 sa = _mm_mul_ps(a, a);
      first = _mm_max_ps(first, sa);
      unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(sa, sa));
      if (k + 4 < n) {
        const __m128 b = _mm_loadu_ps(p + k + 4);
        const __m128 sb = _mm_mul_ps(b, b);
        second = _mm_max_ps(second, sb);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(sb, sb));
      }
    }
    if (_mm_movemask_ps(unordered) == 0) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, _mm_max_ps(first, second));
      const float even = std::max(lanes[0], lanes[2]);
      const float odd = std::max(lanes[1], lanes[3]);
      const bool take_odd = odd > even;
      const __m128 target = _mm_set1_ps(take_odd ? odd : even);
      const int parity = take_odd ? 0b1010 : 0b0101;
      for (std::size_t k = 0; k < n; k += 4) {
        const __m128 v = _mm_loadu_ps(p + k);
        const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_mul_ps(v, v), target)) & parity;
        if (hit != 0) {
          return k + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hit)));
        }
      }
    }
  }
#endif
  return max_square_peak_scan(h);
}

MatchedFilter::MatchedFilter(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config)
    : backend_(backend),
      wide_(backend == tambrel_simd::SimdBackend::vector4 &&
            tambrel_simd::lane_width() == tambrel_simd::LaneWidth::avx2),
      subblock_size_(kBlockSize / config.delay.decimation_factor),
      filter_length_(32 * subblock_size_),
      filter_spacing_(24 * subblock_size_),
      filters_(config.delay.num_matched_filters, std::vector<float>(filter_length_, 0.0f)),
      track_onset_(config.delay.track_echo_onset),
      partial_error_(track_onset_ ? config.delay.num_matched_filters : 0,
                     std::vector<float>(filter_length_ / 4, 1.0f)),
      block_partial_error_(filter_length_ / 4, 0.0f),
      core_results_(config.delay.num_matched_filters),
      positions_(config.delay.num_matched_filters, 0),
      bases_(config.delay.num_matched_filters, nullptr),
      wrapped_(config.delay.num_matched_filters * (filter_span() + 1), 0.0f),
      energy_windows_(config.delay.num_matched_filters * energy_starts_per_filter(), nullptr),
      energy_lane_sums_(4 * energy_windows_.size(), 0.0f),
      pass_filters_(config.delay.num_matched_filters, 0),
      pass_taps_(config.delay.num_matched_filters, nullptr),
      pass_windows_(config.delay.num_matched_filters, nullptr),
      pass_alpha_(config.delay.num_matched_filters, 0.0f),
      pass_dots_(config.delay.num_matched_filters, 0.0f),
      dots_(config.delay.num_matched_filters, 0.0f),
      active_filters_(config.delay.num_matched_filters, 0),
      adapts_(config.delay.num_matched_filters * subblock_size_, 0),
      peaks_(config.delay.num_matched_filters, 0),
      peak_stale_(config.delay.num_matched_filters, 1),
      excitation_level_(config.delay.decimation_factor == 8
                            ? config.render_levels.poor_excitation_level_ds8
                            : config.render_levels.poor_excitation_level),
      step_initial_(config.delay.matched_filter_step_initial),
      step_converged_(config.delay.matched_filter_step_converged),
      lag_error_ratio_(config.delay.lag_error_ratio) {}

void MatchedFilter::reset(bool full) {
  for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.0f);
  std::fill(peak_stale_.begin(), peak_stale_.end(), std::uint8_t{1});
  best_lag_.reset();
  lag_estimate_.reset();
  if (full) {
    for (auto& p : partial_error_) std::fill(p.begin(), p.end(), 1.0f);
    onset_update_count_ = 0;
  }
}

MatchedFilter::CoreResult MatchedFilter::run_core(std::span<float> h,
                                                  const DownsampledRenderBuffer& render,
                                                  std::size_t start, std::span<const float> capture,
                                                  float step, float energy_threshold, bool onset) {
  CoreResult result;
  const std::size_t size = render.size();
  const std::size_t length = h.size();
  const float* ring = render.buffer.data();
  if (onset) std::fill(block_partial_error_.begin(), block_partial_error_.end(), 0.0f);
  std::size_t i = start;
  for (const float y : capture) {
    float s = 0.0f;
    float x2 = 0.0f;
    const bool wraps = i + length > size;
    // A wrapped window is the ring's tail [i, size) followed by its head.
    const std::size_t first = wraps ? size - i : length;
    if (onset) {
      // Partial sums after every group of four taps.
      for (std::size_t k = 0; k < length; ++k) {
        const float x = k < first ? ring[i + k] : ring[k - first];
        s += h[k] * x;
        x2 += x * x;
        if ((k & 3) == 3) {
          const float pe = y - s;
          block_partial_error_[k / 4] += pe * pe;
        }
      }
    } else {
      dot_and_energy_in_order(h.data(), ring + i, first, s, x2);
      dot_and_energy_in_order(h.data() + first, ring, length - first, s, x2);
    }
    const float e = y - s;
    result.error_energy += e * e;
    if (y > -32000.0f && y < 32000.0f && x2 > energy_threshold) {
      const float alpha = step * e / x2;
      adapt(h.data(), ring + i, first, alpha);
      adapt(h.data() + first, ring, length - first, alpha);
      result.adapted = true;
    }
    i = i > 0 ? i - 1 : size - 1;
  }
  return result;
}

void MatchedFilter::run_cores_interleaved(const DownsampledRenderBuffer& render,
                                          std::span<const float> capture, float step,
                                          float energy_threshold, std::int32_t onset_filter) {
  const std::size_t size = render.size();
  const std::size_t length = filter_length_;
  const std::size_t num = filters_.size();
  const std::size_t samples = std::min(capture.size(), subblock_size_);
  const bool onset = onset_filter >= 0 && static_cast<std::size_t>(onset_filter) < num;
  const auto onset_index = static_cast<std::size_t>(onset_filter);
  if (onset) std::fill(block_partial_error_.begin(), block_partial_error_.end(), 0.0f);

  // Filter n reads sample j's window at offset subblock − 1 − j from its base, the ring
  // position n × spacing on from the read index. A filter whose range crosses the ring
  // end (or starts it: the last pass forms the address one sample before) reads a linear
  // copy of it instead, so no window is split.
  const std::size_t span = filter_span();
  for (std::size_t n = 0; n < num; ++n) {
    const std::size_t start = (render.read + n * filter_spacing_) % size;
    if (start > 0 && start + span <= size) {
      bases_[n] = render.buffer.data() + start;
      continue;
    }
    float* copy = wrapped_.data() + n * (span + 1) + 1;
    for (std::size_t t = 0, i = start; t < span;) {
      const std::size_t run = std::min(span - t, size - i);
      std::copy_n(render.buffer.data() + i, run, copy + t);
      t += run;
      i = 0;
    }
    bases_[n] = copy;
  }
  const auto window = [&](std::size_t n, std::size_t j) {
    return bases_[n] + (subblock_size_ - 1 - j);
  };

  // Window energies: lane l of the window at offset o is the lane sum that starts at
  // o + l, so the lane sums of windows at every fourth offset give every window's energy.
  const std::size_t per_filter = energy_starts_per_filter();
#if defined(__SSE2__)
  constexpr std::size_t kStaggered = 5;  // the default sub-block of 16 samples
  if (per_filter == kStaggered && length / 4 >= kStaggered) {
    std::size_t n = 0;
#if defined(TAMBREL_AEC3_AVX2)
    if (wide_) {
      // Up to five filters at a time: their chains of additions overlap.
      constexpr std::size_t kTogether = 5;
      float* lanes[kTogether];
      for (; n < num; n += kTogether) {
        const std::size_t together = std::min(num - n, kTogether);
        for (std::size_t f = 0; f < together; ++f) {
          lanes[f] = energy_lane_sums_.data() + 4 * (n + f) * per_filter;
        }
        const float* const* x = bases_.data() + n;
        switch (together) {
          case 1: staggered_energy_lanes5_avx2<1>(x, length, lanes); break;
          case 2: staggered_energy_lanes5_avx2<2>(x, length, lanes); break;
          case 3: staggered_energy_lanes5_avx2<3>(x, length, lanes); break;
          case 4: staggered_energy_lanes5_avx2<4>(x, length, lanes); break;
          default: staggered_energy_lanes5_avx2<kTogether>(x, length, lanes); break;
        }
      }
    }
#endif
    for (; n < num; ++n) {
      staggered_energy_lanes<kStaggered>(bases_[n], length,
                                         energy_lane_sums_.data() + 4 * n * per_filter);
    }
  } else
#endif
  {
    for (std::size_t n = 0; n < num; ++n) {
      for (std::size_t q = 0; q < per_filter; ++q) {
        energy_windows_[n * per_filter + q] = bases_[n] + 4 * q;
      }
    }
    energy_lanes(energy_windows_.data(), num * per_filter, length, energy_lane_sums_.data());
  }

  // Whether each filter adapts at each sample follows from the capture and the window
  // energies alone. A filter that adapts at no sample keeps its taps, and its outputs
  // are not needed (an unadapted filter never supplies the lag), so it is left out; the
  // onset filter always runs, for its partial errors.
  const auto energy_at = [&](std::size_t n, std::size_t j) {
    const float* l = energy_lane_sums_.data() + 4 * n * per_filter + (subblock_size_ - 1 - j);
    return (l[0] + l[2]) + (l[1] + l[3]);
  };
  std::size_t active = 0;
  for (std::size_t k = 0; k < num; ++k) {
    // The onset filter is looked at first.
    const std::size_t n = !onset ? k : k == 0 ? onset_index : k <= onset_index ? k - 1 : k;
    bool any = false;
    for (std::size_t j = 0; j < samples; ++j) {
      const float y = capture[j];
      const bool adapt = y > -32000.0f && y < 32000.0f && energy_at(n, j) > energy_threshold;
      adapts_[n * subblock_size_ + j] = adapt ? 1 : 0;
      any = any || adapt;
    }
    if (any || (onset && n == onset_index)) active_filters_[active++] = n;
  }
  if (active == 0) return;

  float* const partial = onset ? block_partial_error_.data() : nullptr;
  // Outputs of sample 0, the onset filter first (it adds its partial errors).
  for (std::size_t c = 0; c < active; ++c) {
    pass_filters_[c] = active_filters_[c];
    pass_taps_[c] = filters_[pass_filters_[c]].data();
    pass_windows_[c] = window(pass_filters_[c], 0);
  }
  fused_batch<false, true>(wide_, active, pass_taps_.data(), pass_windows_.data(),
                           pass_alpha_.data(), length, pass_dots_.data(), capture[0], partial);
  for (std::size_t c = 0; c < active; ++c) dots_[pass_filters_[c]] = pass_dots_[c];

  for (std::size_t j = 0; j < samples; ++j) {
    const float y = capture[j];
    const bool last = j + 1 == samples;
    // Filters that adapt go first in the pass, the onset filter first among its kind;
    // the others only compute their next output.
    std::size_t adapting = 0;
    std::size_t still = active;
    for (std::size_t k = 0; k < active; ++k) {
      const std::size_t n = active_filters_[k];
      const float e = y - dots_[n];
      CoreResult& result = core_results_[n];
      result.error_energy += e * e;
      const bool adapt = adapts_[n * subblock_size_ + j] != 0;
      if (adapt) result.adapted = true;
      if (!adapt && last) continue;
      const std::size_t c = adapt ? adapting++ : --still;
      pass_filters_[c] = n;
      pass_taps_[c] = filters_[n].data();
      pass_windows_[c] = window(n, j) - 1;
      pass_alpha_[c] = adapt ? step * e / energy_at(n, j) : 0.0f;
    }
    // This sample's adaptation, fused with the next sample's outputs.
    if (last) {
      fused_batch<true, false>(wide_, adapting, pass_taps_.data(), pass_windows_.data(),
                               pass_alpha_.data(), length, pass_dots_.data(), 0.0f, nullptr);
      break;
    }
    const bool onset_adapts = onset && adapting > 0 && pass_filters_[0] == onset_index;
    const bool onset_still = onset && still < active && pass_filters_[active - 1] == onset_index;
    if (onset_still) {
      // The onset filter comes first in its pass.
      std::swap(pass_filters_[still], pass_filters_[active - 1]);
      std::swap(pass_taps_[still], pass_taps_[active - 1]);
      std::swap(pass_windows_[still], pass_windows_[active - 1]);
    }
    const float next = capture[j + 1];
#if defined(TAMBREL_AEC3_AVX2)
    if (wide_ && length % 16 == 0 && adapting > 0 && active - still == 1 &&
        active <= kMaxInterleaved) {
      // A single filter that only forms its output would run alone, one chain of
      // additions; it joins the pass of the filters that adapt instead.
      const std::size_t traced = onset_adapts ? 0 : onset_still ? active - 1 : active;
      adapting_and_one_still_avx2(active, traced, pass_taps_.data(), pass_windows_.data(),
                                  pass_alpha_.data(), length, pass_dots_.data(), next,
                                  traced < active ? partial : nullptr);
      for (std::size_t c = 0; c < active; ++c) dots_[pass_filters_[c]] = pass_dots_[c];
      continue;
    }
#endif
    fused_batch<true, true>(wide_, adapting, pass_taps_.data(), pass_windows_.data(),
                            pass_alpha_.data(), length, pass_dots_.data(), next,
                            onset_adapts ? partial : nullptr);
    fused_batch<false, true>(wide_, active - still, pass_taps_.data() + still,
                             pass_windows_.data() + still, pass_alpha_.data() + still, length,
                             pass_dots_.data() + still, next, onset_still ? partial : nullptr);
    for (std::size_t c = 0; c < active; ++c) dots_[pass_filters_[c]] = pass_dots_[c];
  }
}

void MatchedFilter::update(const DownsampledRenderBuffer& render, std::span<const float> capture,
                           bool converged) {
  float capture_energy = 0.0f;
  for (const float y : capture) capture_energy += y * y;
  const float step = converged ? step_converged_ : step_initial_;
  const float threshold =
      static_cast<float>(filter_length_) * excitation_level_ * excitation_level_;

  float best_error = capture_energy;
  best_lag_.reset();
  lag_estimate_.reset();
  std::int32_t best_filter = -1;
  std::optional<std::uint64_t> previous_lag;
  std::size_t shift = 0;
  const std::size_t size = render.size();
  const std::int32_t onset_filter = track_onset_ ? last_best_filter_ : -1;
  for (std::size_t n = 0; n < filters_.size(); ++n) {
    positions_[n] = (render.read + n * filter_spacing_ + subblock_size_ - 1) % size;
  }
  // The filters are independent: the vector form adapts them together, sample by
  // sample.
  if (backend_ == tambrel_simd::SimdBackend::vector4) {
    for (auto& r : core_results_) r = CoreResult{};
    run_cores_interleaved(render, capture, step, threshold, onset_filter);
  }
  for (std::size_t n = 0; n < filters_.size(); ++n) {
    if (backend_ != tambrel_simd::SimdBackend::vector4) {
      const bool onset = static_cast<std::int32_t>(n) == onset_filter;
      core_results_[n] =
          run_core(filters_[n], render, positions_[n], capture, step, threshold, onset);
    }
    const CoreResult& r = core_results_[n];
    // Taps change only where a filter adapted.
    if (r.adapted || peak_stale_[n] != 0) {
      peaks_[n] = max_square_peak_index(filters_[n]);
      peak_stale_[n] = 0;
    }
    const std::size_t peak = peaks_[n];
    const bool reliable = peak > 2 && peak + 10 < filter_length_ &&
                          r.error_energy < lag_error_ratio_ * capture_energy;
    const std::uint64_t lag = peak + shift;
    if (r.adapted && reliable && r.error_energy < best_error) {
      best_error = r.error_energy;
      if (previous_lag == lag) {
        best_lag_ = lag;
        best_filter = static_cast<std::int32_t>(n) - 1;
      } else {
        best_lag_ = lag;
        best_filter = static_cast<std::int32_t>(n);
      }
    }
    previous_lag = lag;
    shift += filter_spacing_;
  }

  if (best_filter != -1) {
    lag_estimate_ = LagEstimate{*best_lag_, *best_lag_};
    if (track_onset_ && last_best_filter_ == best_filter) {
      auto& pe = partial_error_[static_cast<std::size_t>(best_filter)];
      if (capture_energy > 1.0f) {
        for (std::size_t k = 0; k < pe.size(); ++k) {
          const float e = block_partial_error_[k] / capture_energy;
          if (e < pe[k]) {
            pe[k] = e;
          } else {
            pe[k] += kPartialErrorSmoothing * (e - pe[k]);
          }
        }
        ++onset_update_count_;
      }
      if (onset_update_count_ >= kOnsetUpdatesNeeded) {
        const std::uint64_t base = static_cast<std::uint64_t>(best_filter) * filter_spacing_;
        std::uint64_t p = *best_lag_ - base;
        const std::size_t top = std::min<std::size_t>(filter_length_ / 4, p / 4);
        for (std::size_t k = top; k-- > 0;) {
          if (pe[k] > kOnsetErrorThreshold) break;
          p = (k + 1) * 4 - 1;
        }
        lag_estimate_->onset_lag = p + base;
      }
    }
    last_best_filter_ = best_filter;
  }
}

}  // namespace tambrel_aec3::matched_filter
