// StationarityEstimator: a noise floor of the render signal per bin and the bins in
// which the render is stationary (noise-like) around the echo path delay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::stationarity_estimator {

// A plain single-threaded value; no allocation at all.
class StationarityEstimator {
 public:
  // One power spectrum per render channel.
  void update_noise_estimator(std::span<const PowerSpectrum> spectra);
  // Flags the bins whose 13-slot render power (plus reverb) stays below 130 × noise,
  // in a window around `idx` reaching `lookahead` blocks (at most 12) newer.
  void update_stationarity_flags(const SpectrumBuffer& spectra,
                                 std::span<const float, kFftLengthBy2Plus1> render_reverb,
                                 std::size_t idx, std::size_t lookahead);
  [[nodiscard]] bool is_band_stationary(std::size_t k) const {
    return flags_[k] && hangovers_[k] == 0;
  }
  [[nodiscard]] const std::array<float, kFftLengthBy2Plus1>& noise_power() const { return power_; }
  [[nodiscard]] const std::array<std::int32_t, kFftLengthBy2Plus1>& hangovers() const {
    return hangovers_;
  }
  [[nodiscard]] const std::array<bool, kFftLengthBy2Plus1>& flags() const { return flags_; }

 private:
  std::uint64_t block_counter_ = 0;
  std::array<float, kFftLengthBy2Plus1> power_ = filled(10.0f);
  std::array<std::int32_t, kFftLengthBy2Plus1> hangovers_{};
  std::array<bool, kFftLengthBy2Plus1> flags_{};

  static constexpr std::array<float, kFftLengthBy2Plus1> filled(float v) {
    std::array<float, kFftLengthBy2Plus1> a{};
    for (auto& x : a) x = v;
    return a;
  }
};

}  // namespace tambrel_aec3::stationarity_estimator
