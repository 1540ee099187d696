// Render power sums over the render history. Element-wise sums are the same in both
// kernel forms.
#include "tambrel_aec3/render_buffer.h"

#include <algorithm>

#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3 {

void RenderBuffer::spectral_sums(std::size_t shorter_count, std::size_t longer_count,
                                 std::span<float, kFftLengthBy2Plus1> shorter,
                                 std::span<float, kFftLengthBy2Plus1> longer) const {
  std::fill(shorter.begin(), shorter.end(), 0.0f);
  std::size_t slot = spectra_->read;
  for (std::size_t n = 0; n < shorter_count; ++n) {
    for (const auto& x2 : spectra_->buffer[slot]) {
      tambrel_simd::elementwise_accumulate(tambrel_simd::SimdBackend::vector4, x2, shorter);
    }
    slot = spectra_->inc(slot);
  }
  std::copy(shorter.begin(), shorter.end(), longer.begin());
  for (std::size_t n = shorter_count; n < longer_count; ++n) {
    for (const auto& x2 : spectra_->buffer[slot]) {
      tambrel_simd::elementwise_accumulate(tambrel_simd::SimdBackend::vector4, x2, longer);
    }
    slot = spectra_->inc(slot);
  }
}

}  // namespace tambrel_aec3
