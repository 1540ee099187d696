// The 128-point transforms with the FftData packing, and the windows of the canceller.
#include "tambrel_aec3/aec3_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/check.h"
#include "tambrel_fft/fft128.h"

namespace tambrel_aec3::aec3_fft {
namespace {

std::array<float, kFftLength> make_sqrt_hanning() {
  std::array<float, kFftLength> w{};
  for (std::size_t n = 0; n < kFftLength; ++n) {
    w[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / 128.0));
  }
  return w;
}

std::array<float, kBlockSize> make_hanning() {
  std::array<float, kBlockSize> w{};
  for (std::size_t n = 0; n < kBlockSize; ++n) {
    w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi *
                                                    static_cast<double>(n) / 63.0));
  }
  return w;
}

}  // namespace

const std::array<float, kFftLength>& sqrt_hanning_128() {
  static const std::array<float, kFftLength> w = make_sqrt_hanning();
  return w;
}

const std::array<float, kBlockSize>& hanning_64() {
  static const std::array<float, kBlockSize> w = make_hanning();
  return w;
}

void Aec3Fft::fft(std::array<float, kFftLength>& x, FftData& out) const {
  if (backend_ == tambrel_simd::SimdBackend::vector4) {
    tambrel_fft::fft128::forward(x);
  } else {
    tambrel_fft::fft128::scalar::forward(x);
  }
  out.assign_packed(x);
}

void Aec3Fft::ifft(const FftData& in, std::array<float, kFftLength>& out) const {
  in.pack(out);
  if (backend_ == tambrel_simd::SimdBackend::vector4) {
    tambrel_fft::fft128::inverse(out);
  } else {
    tambrel_fft::fft128::scalar::inverse(out);
  }
}

void Aec3Fft::zero_padded_fft(std::span<const float, kBlockSize> x, Window window,
                              FftData& out) const {
  base::check(window == Window::Rectangular || window == Window::Hanning,
              "zero_padded_fft: rectangular or Hann window");
  std::array<float, kFftLength> a{};
  if (window == Window::Hanning) {
    const auto& w = hanning_64();
    for (std::size_t n = 0; n < kBlockSize; ++n) a[kBlockSize + n] = x[n] * w[n];
  } else {
    std::copy(x.begin(), x.end(), a.begin() + kBlockSize);
  }
  fft(a, out);
}

void Aec3Fft::padded_fft(std::span<const float> x, std::span<const float> x_old, Window window,
                         FftData& out) const {
  base::check(window != Window::Hanning, "padded_fft: the Hann window is not supported");
  std::array<float, kFftLength> a{};
  if (window == Window::Rectangular) {
    base::check(x.size() == kBlockSize && x_old.size() == kBlockSize,
                "padded_fft: 64 samples in each half");
    std::copy(x_old.begin(), x_old.end(), a.begin());
    std::copy(x.begin(), x.end(), a.begin() + kBlockSize);
  } else {
    const auto& w = sqrt_hanning_128();
    for (std::size_t n = 0; n < std::min(x_old.size(), kBlockSize); ++n) a[n] = x_old[n] * w[n];
    for (std::size_t n = 0; n < std::min(x.size(), kBlockSize); ++n) {
      a[kBlockSize + n] = x[n] * w[kBlockSize + n];
    }
  }
  fft(a, out);
}

}  // namespace tambrel_aec3::aec3_fft
