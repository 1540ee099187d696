// Aec3Fft: the echo canceller's 128-point real transforms with the packing of FftData,
// the windows it uses and the padded transforms of two 64-sample halves.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::aec3_fft {

enum class Window : std::uint8_t { Rectangular, Hanning, SqrtHanning };

// The 128-point square-root Hann window sin(π·n/128).
[[nodiscard]] const std::array<float, kFftLength>& sqrt_hanning_128();
// The symmetric 64-point Hann window 0.5 − 0.5·cos(2π·n/63).
[[nodiscard]] const std::array<float, kBlockSize>& hanning_64();

// Stateless apart from the arithmetic variant; no allocation; any thread.
class Aec3Fft {
 public:
  explicit Aec3Fft(tambrel_simd::SimdBackend backend = tambrel_simd::SimdBackend::vector4)
      : backend_(backend) {}

  // Forward transform of 128 samples (overwritten) into `out`.
  void fft(std::array<float, kFftLength>& x, FftData& out) const;
  // Inverse transform of `in` into 128 samples, unnormalised (64 × the signal).
  void ifft(const FftData& in, std::array<float, kFftLength>& out) const;
  // Transform of [64 zeros, x·window] with Rectangular or the 64-point Hanning window.
  void zero_padded_fft(std::span<const float, kBlockSize> x, Window window, FftData& out) const;
  // Transform of [x_old, x]. Rectangular needs exactly 64 samples in each half;
  // SqrtHanning windows both halves with the 128-point window, leaving missing samples
  // zero. Hanning is not a valid request (programming error).
  void padded_fft(std::span<const float> x, std::span<const float> x_old, Window window,
                  FftData& out) const;

  [[nodiscard]] tambrel_simd::SimdBackend backend() const { return backend_; }

 private:
  tambrel_simd::SimdBackend backend_;
};

}  // namespace tambrel_aec3::aec3_fft
