// Test signals for the processing module: tones and seeded noise on the 16-bit scale.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace tambrel::testing {

inline std::vector<float> tone(double hz, double rate, float amplitude, std::size_t n,
                               std::size_t offset = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude *
             static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + offset) / rate));
  }
  return out;
}

inline std::vector<float> white_noise(float amplitude, std::size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

inline double energy(const float* x, std::size_t n) {
  double e = 0.0;
  for (std::size_t i = 0; i < n; ++i) e += double{x[i]} * x[i];
  return e;
}

}  // namespace tambrel::testing
