// Building blocks of the spectral features: band layout and correlator, the DCT table,
// the cepstral ring buffer and the matrix of cepstral distances.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "tambrel_agc2/rnn_vad/common.h"

namespace tambrel_agc2::rnn_vad {

inline constexpr std::size_t kFftSize20ms24kHz = kFrameSize20ms24kHz;  // 480
inline constexpr std::size_t kNumFftBins = kFftSize20ms24kHz / 2;      // 240 below Nyquist

// First bin of each of the 20 bands (bins of 50 Hz).
inline constexpr std::array<std::size_t, kOpusBands24kHz> kBandFirstBins = {
    0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240};

// Band-wise correlation of two spectra in canonical packed order (bin k at 2k, 2k + 1,
// position 1 ignored): each bin's product is split between its band and the next by a
// triangular weight; band 0 is doubled.
class SpectralCorrelator {
 public:
  SpectralCorrelator();
  void compute_auto_correlation(std::span<const float> x,
                                std::span<float, kOpusBands24kHz> out) const;
  void compute_cross_correlation(std::span<const float> x, std::span<const float> y,
                                 std::span<float, kOpusBands24kHz> out) const;
  [[nodiscard]] std::span<const float, kNumFftBins> weights() const { return weights_; }

 private:
  std::array<float, kNumFftBins> weights_{};
};

// The log band spectrum of the band energies: log10(energy + 0.01) for the 20 bands,
// -2 for the two padding bands, each raised to at least 7 below the largest value so
// far and 1.5 below a follower that starts at -2 and falls by 1.5 a band unless the
// band lifts it (so the spectrum falls at most 1.5 from one band to the next).
void compute_log_spectrum(std::span<const float, kOpusBands24kHz> energy, std::span<float, kNumBands> out);

// table(j, k) = cos((j + 0.5)·k·π / 22), column 0 scaled by 1/√2; 22 × 22, row-major.
[[nodiscard]] const std::array<float, kNumBands * kNumBands>& dct_table();

// out[k] = 0.30151135 · Σ_j in[j]·table(j, k) for k < out.size().
void compute_dct(std::span<const float> in, std::span<float> out);

// The last N vectors of size S; index 0 of get() is the newest.
template <std::size_t S, std::size_t N>
class RingBuffer {
 public:
  void push(std::span<const float, S> v) {
    std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(next_ * S));
    next_ = (next_ + 1) % N;
  }
  [[nodiscard]] std::span<const float, S> get(std::size_t delay) const {
    const std::size_t slot = (next_ + N - 1 - delay) % N;
    return std::span<const float, S>(data_.data() + slot * S, S);
  }

 private:
  std::array<float, S * N> data_{};
  std::size_t next_ = 0;
};

// Pairwise values of the last N items as a (N − 1) × (N − 1) upper triangle: push moves
// every entry one row and column towards the start and writes the new item's values
// (delays 1..N−1) into the last column.
template <std::size_t N>
class SymmetricMatrixBuffer {
 public:
  static constexpr std::size_t kSide = N - 1;
  void push(std::span<const float, N - 1> values_by_delay) {
    std::copy(data_.begin() + kSide + 1, data_.end(), data_.begin());
    for (std::size_t d = 1; d <= kSide; ++d) {
      data_[(kSide - d) * kSide + kSide - 1] = values_by_delay[d - 1];
    }
  }
  // Value between the items of ages i and j (0 = newest), i ≠ j, both below N.
  [[nodiscard]] float get(std::size_t i, std::size_t j) const {
    if (i > j) std::swap(i, j);
    return data_[(N - 1 - j) * kSide + (kSide - 1 - i)];
  }
  [[nodiscard]] std::span<const float> data() const { return data_; }

 private:
  std::array<float, kSide * kSide> data_{};
};

}  // namespace tambrel_agc2::rnn_vad
