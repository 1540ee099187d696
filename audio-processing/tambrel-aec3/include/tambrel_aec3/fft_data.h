// FftData: one 65-bin complex spectrum of a 128-point real transform.
#pragma once

#include <array>
#include <span>

#include "tambrel_aec3/block.h"
#include "tambrel_simd/simd_backend.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tambrel_aec3 {

struct FftData {
  std::array<float, kFftLengthBy2Plus1> re{};
  std::array<float, kFftLengthBy2Plus1> im{};

  // Unpacks the packed output of the 128-point forward transform (DC, Nyquist, then
  // re/im pairs); bins 0 and 64 get a zero imaginary part.
  void assign_packed(const std::array<float, kFftLength>& packed) {
    std::size_t k = 1;
#if defined(__SSE2__)
    // Four bins from two pairs of pairs: the even lanes are re, the odd ones im.
    for (; k + 4 <= kFftLengthBy2Plus1 - 1; k += 4) {
      const __m128 a = _mm_loadu_ps(packed.data() + 2 * k);
      const __m128 b = _mm_loadu_ps(packed.data() + 2 * k + 4);
      _mm_storeu_ps(re.data() + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(im.data() + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; k < kFftLengthBy2Plus1 - 1; ++k) {
      re[k] = packed[2 * k];
      im[k] = packed[2 * k + 1];
    }
    re[0] = packed[0];
    im[0] = 0.0f;
    re[kFftLengthBy2Plus1 - 1] = packed[1];
    im[kFftLengthBy2Plus1 - 1] = 0.0f;
  }

  // The inverse of assign_packed: DC and Nyquist first, then re/im pairs (im[0] and
  // im[64] are not part of the packing).
  void pack(std::array<float, kFftLength>& packed) const {
    std::size_t k = 1;
#if defined(__SSE2__)
    for (; k + 4 <= kFftLengthBy2Plus1 - 1; k += 4) {
      const __m128 r = _mm_loadu_ps(re.data() + k);
      const __m128 i = _mm_loadu_ps(im.data() + k);
      _mm_storeu_ps(packed.data() + 2 * k, _mm_unpacklo_ps(r, i));
      _mm_storeu_ps(packed.data() + 2 * k + 4, _mm_unpackhi_ps(r, i));
    }
#endif
    for (; k < kFftLengthBy2Plus1 - 1; ++k) {
      packed[2 * k] = re[k];
      packed[2 * k + 1] = im[k];
    }
    packed[0] = re[0];
    packed[1] = re[kFftLengthBy2Plus1 - 1];
  }

  void spectrum(tambrel_simd::SimdBackend backend,
                std::span<float, kFftLengthBy2Plus1> power) const {
    tambrel_simd::power_spectrum(backend, re, im, power);
  }
};

}  // namespace tambrel_aec3
