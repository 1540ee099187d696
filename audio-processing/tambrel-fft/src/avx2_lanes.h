// Eight-lane helpers shared by the transforms' AVX2 paths (compiled for AVX2 only inside
// functions that carry TAMBREL_AVX2; callers pick them when the processor has it). On
// x86-64 only, which then defines TAMBREL_FFT_AVX2.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#define TAMBREL_FFT_AVX2 1

namespace tambrel_fft::detail {

#define TAMBREL_AVX2 [[gnu::target("avx2")]]
using W = __m256;

// 64-bit quarters 0, 2, 1, 3: undoes the per-half interleave of a two-source shuffle.
TAMBREL_AVX2 inline W order_quarters(W v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight complex values at a, split into real and imaginary lanes in order.
TAMBREL_AVX2 inline void load_split8(const float* a, W& re, W& im) {
  const W lo = _mm256_loadu_ps(a);
  const W hi = _mm256_loadu_ps(a + 8);
  re = order_quarters(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
  im = order_quarters(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
}

TAMBREL_AVX2 inline void store_joined8(float* a, W re, W im) {
  const W lo = _mm256_unpacklo_ps(re, im);
  const W hi = _mm256_unpackhi_ps(re, im);
  _mm256_storeu_ps(a, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

TAMBREL_AVX2 inline W reverse8(W v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

}  // namespace tambrel_fft::detail
#endif
