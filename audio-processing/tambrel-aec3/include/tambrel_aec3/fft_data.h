// FftData: one 65-bin complex spectrum of a 128-point real transform.
#pragma once

#include <array>
#include <span>

#include "tambrel_aec3/block.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3 {

struct FftData {
  std::array<float, kFftLengthBy2Plus1> re{};
  std::array<float, kFftLengthBy2Plus1> im{};

  // Unpacks the packed output of the 128-point forward transform (DC, Nyquist, then
  // re/im pairs); bins 0 and 64 get a zero imaginary part.
  void assign_packed(const std::array<float, kFftLength>& packed) {
    re[0] = packed[0];
    im[0] = 0.0f;
    re[kFftLengthBy2Plus1 - 1] = packed[1];
    im[kFftLengthBy2Plus1 - 1] = 0.0f;
    for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
      re[k] = packed[2 * k];
      im[k] = packed[2 * k + 1];
    }
  }

  void spectrum(tambrel_simd::SimdBackend backend,
                std::span<float, kFftLengthBy2Plus1> power) const {
    tambrel_simd::power_spectrum(backend, re, im, power);
  }
};

}  // namespace tambrel_aec3
