// AutoCorrelationCalculator: the 12 kHz auto-correlation of the pitch search through a
// 512-point real FFT.
#pragma once

#include <span>
#include <vector>

#include "tambrel_fft/packed_fft.h"

namespace tambrel_agc2::rnn_vad {

// Allocates only at construction; single-threaded.
class AutoCorrelationCalculator {
 public:
  AutoCorrelationCalculator();

  // ac[L] = Σ_{m=192}^{431} x[m]·x[m − 192 + L] for the 147 inverted lags L, x being the
  // 432-sample 12 kHz pitch buffer. Wrong sizes stop the program.
  void compute_on_pitch_buffer(std::span<const float> x, std::span<float> ac);

 private:
  tambrel_fft::packed_fft::PackedFft fft_;
  std::vector<float> input_;
  std::vector<float> h_;
  std::vector<float> x_;
  std::vector<float> output_;
};

}  // namespace tambrel_agc2::rnn_vad
