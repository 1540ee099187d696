// Band correlator and DCT of the spectral features.
#include "tambrel_agc2/rnn_vad/spectral_features_internal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/check.h"

namespace tambrel_agc2::rnn_vad {
namespace {

// Scale of the orthonormal 22-point DCT: sqrt(2 / 22).
constexpr float kDctScale = 0.30151135f;

std::array<float, kNumBands * kNumBands> make_dct_table() {
  std::array<float, kNumBands * kNumBands> t{};
  for (std::size_t j = 0; j < kNumBands; ++j) {
    for (std::size_t k = 0; k < kNumBands; ++k) {
      t[j * kNumBands + k] = static_cast<float>(
          std::cos((static_cast<double>(j) + 0.5) * static_cast<double>(k) * std::numbers::pi /
                   static_cast<double>(kNumBands)));
    }
    t[j * kNumBands] *= 0.70710677f;
  }
  return t;
}

template <class Product>
void correlate(const std::array<float, kNumFftBins>& weights, Product product,
               std::span<float, kOpusBands24kHz> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::size_t bin = 0;
  for (std::size_t band = 0; band + 1 < kOpusBands24kHz; ++band) {
    for (; bin < kBandFirstBins[band + 1]; ++bin) {
      const float v = product(bin);
      const float upper = weights[bin] * v;
      out[band] += v - upper;
      out[band + 1] += upper;
    }
  }
  out[0] *= 2.0f;
}

}  // namespace

SpectralCorrelator::SpectralCorrelator() {
  for (std::size_t band = 0; band + 1 < kOpusBands24kHz; ++band) {
    const std::size_t first = kBandFirstBins[band];
    const std::size_t width = kBandFirstBins[band + 1] - first;
    for (std::size_t j = 0; j < width; ++j) {
      weights_[first + j] = static_cast<float>(j) / static_cast<float>(width);
    }
  }
}

void SpectralCorrelator::compute_auto_correlation(std::span<const float> x,
                                                  std::span<float, kOpusBands24kHz> out) const {
  base::check(x.size() >= 2 * kNumFftBins, "spectral correlator: spectrum too short");
  correlate(
      weights_,
      [&](std::size_t k) { return x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]; }, out);
}

void SpectralCorrelator::compute_cross_correlation(std::span<const float> x,
                                                   std::span<const float> y,
                                                   std::span<float, kOpusBands24kHz> out) const {
  base::check(x.size() >= 2 * kNumFftBins && y.size() >= 2 * kNumFftBins,
              "spectral correlator: spectrum too short");
  correlate(
      weights_,
      [&](std::size_t k) { return x[2 * k] * y[2 * k] + x[2 * k + 1] * y[2 * k + 1]; }, out);
}

const std::array<float, kNumBands * kNumBands>& dct_table() {
  static const std::array<float, kNumBands * kNumBands> table = make_dct_table();
  return table;
}

void compute_log_spectrum(std::span<const float, kOpusBands24kHz> energy, std::span<float, kNumBands> out) {
  float max_log = -2.0f;
  float follow = -2.0f;
  for (std::size_t j = 0; j < kNumBands; ++j) {
    float x = j < kOpusBands24kHz ? std::log10(energy[j] + 0.01f) : -2.0f;
    x = std::max(x, std::max(max_log - 7.0f, follow - 1.5f));
    max_log = std::max(max_log, x);
    follow = std::max(follow - 1.5f, x);
    out[j] = x;
  }
}

void compute_dct(std::span<const float> in, std::span<float> out) {
  base::check(in.size() <= kNumBands && out.size() <= kNumBands, "dct: at most 22 values");
  const auto& table = dct_table();
  for (std::size_t k = 0; k < out.size(); ++k) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < in.size(); ++j) sum += in[j] * table[j * kNumBands + k];
    out[k] = kDctScale * sum;
  }
}

}  // namespace tambrel_agc2::rnn_vad
