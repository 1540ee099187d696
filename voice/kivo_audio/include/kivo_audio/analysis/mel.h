// MelFilterBank: triangular filters on the mel scale over FFT bins, and their log energies.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace kivo_audio::dsp::mel {

// Fixed at construction; `log_mel_into` allocates nothing.
class MelFilterBank {
 public:
  // n_mels filters for an fft_size-point spectrum at sample_rate, edges equally spaced
  // in mel (2595 log10(1 + f / 700)) from f_min to f_max, on fractional bins.
  MelFilterBank(std::size_t n_mels, std::size_t fft_size, float sample_rate, float f_min,
                float f_max);

  // ln(sum of weight * power[bin] + 1e-10) per filter; bins past `power` count 0.
  void log_mel_into(std::span<const float> power, std::span<float> out) const;
  [[nodiscard]] std::vector<float> log_mel(std::span<const float> power) const;

  [[nodiscard]] std::size_t n_mels() const { return filters_.size(); }
  // (bin, weight) pairs of one filter in increasing bin order; weights are positive.
  [[nodiscard]] std::span<const std::pair<std::size_t, float>> filter(std::size_t i) const {
    return filters_[i];
  }

 private:
  std::vector<std::vector<std::pair<std::size_t, float>>> filters_;
};

}  // namespace kivo_audio::dsp::mel
