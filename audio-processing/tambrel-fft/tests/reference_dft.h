// Double-precision DFT and error measure the FFT tests compare against.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace tambrel_fft::testing {

using Spectrum = std::vector<std::complex<double>>;

// X(k) = sum x(j) e^(sign 2 pi i jk/n) for every k < n.
inline Spectrum reference_dft(const Spectrum& x, int sign) {
  const std::size_t n = x.size();
  Spectrum out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) /
                           static_cast<double>(n);
      sum += x[j] * std::polar(1.0, sign * angle);
    }
    out[k] = sum;
  }
  return out;
}

inline Spectrum real_signal(const std::vector<float>& x) {
  return Spectrum(x.begin(), x.end());
}

// Largest error over the bins, relative to the largest reference magnitude.
inline double relative_error(const Spectrum& got, const Spectrum& want) {
  double err = 0.0;
  double peak = 0.0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    err = std::max(err, std::abs(got[k] - want[k]));
    peak = std::max(peak, std::abs(want[k]));
  }
  return err / peak;
}

inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Largest |got - scale * want| relative to the largest |scale * want|.
inline double relative_round_trip_error(const std::vector<float>& got,
                                        const std::vector<float>& want, double scale) {
  double err = 0.0;
  double peak = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(got[i] - scale * want[i]));
    peak = std::max(peak, std::abs(scale * want[i]));
  }
  return err / peak;
}

}  // namespace tambrel_fft::testing
