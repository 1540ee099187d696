// SuppressionFilter: applies the suppression gains to a capture spectrum, fills the
// suppressed part with comfort noise and returns to the time domain by overlap-add.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "tambrel_aec3/aec3_fft.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::suppression_filter {

// Single-threaded, on the capture thread; allocates only at construction. The output
// of band 0 is one block behind the analysed pair (the overlap-add delay), and the
// upper bands are delayed by one block to stay in step.
class SuppressionFilter {
 public:
  // `sample_rate` 16000, 32000 or 48000 (1, 2 or 3 bands).
  SuppressionFilter(tambrel_simd::SimdBackend backend, std::size_t sample_rate,
                    std::size_t num_capture_channels);

  // `spectrum`: per channel the square-root-Hann windowed transform of the previous and
  // the current band-0 block. `low_band_gain`: amplitude gains of band 0 (at most 1).
  // Rewrites every band of `capture`, limited to the 16-bit range.
  void apply_gain(std::span<const FftData> comfort_noise,
                  std::span<const FftData> high_band_comfort_noise,
                  std::span<const float, kFftLengthBy2Plus1> low_band_gain, float high_bands_gain,
                  std::span<const FftData> spectrum, Block& capture);

 private:
  aec3_fft::Aec3Fft fft_;
  std::size_t num_bands_;
  std::size_t num_capture_channels_;
  // [band][channel]: band 0 keeps the second half of the last inverse transform, the
  // upper bands the last processed block.
  std::vector<std::vector<std::array<float, kBlockSize>>> previous_synthesis_;
  std::array<float, kFftLengthBy2Plus1> noise_gain_{};
  std::array<float, kFftLength> time_{};
};

}  // namespace tambrel_aec3::suppression_filter
