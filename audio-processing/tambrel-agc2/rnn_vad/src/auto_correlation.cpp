// The 12 kHz auto-correlation of the pitch search as one FFT convolution.
#include "tambrel_agc2/rnn_vad/auto_correlation.h"

#include <algorithm>

#include "base/check.h"
#include "tambrel_agc2/rnn_vad/common.h"

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_fft::packed_fft::FftType;
constexpr std::size_t kFftSize = 512;
// Convolving the 387 leading samples with the reversed 240 trailing ones puts the
// correlation of inverted lag L at output 239 + L; the circular wrap (626 > 512)
// only touches outputs below 114.
constexpr std::size_t kConvolutionLength = kBufSize12kHz - kMaxPitch12kHz + kNumLags12kHz;  // 387

}  // namespace

AutoCorrelationCalculator::AutoCorrelationCalculator()
    : fft_(kFftSize, FftType::Real),
      input_(kFftSize),
      h_(kFftSize),
      x_(kFftSize),
      output_(kFftSize) {}

void AutoCorrelationCalculator::compute_on_pitch_buffer(std::span<const float> x,
                                                        std::span<float> ac) {
  base::check(x.size() == kBufSize12kHz, "auto-correlation: pitch buffer must hold 432 samples");
  base::check(ac.size() == kNumLags12kHz, "auto-correlation: output must hold 147 lags");
  std::fill(input_.begin(), input_.end(), 0.0f);
  std::reverse_copy(x.end() - kFrameSize20ms12kHz, x.end(), input_.begin());
  fft_.forward(input_, h_, false);

  std::fill(input_.begin(), input_.end(), 0.0f);
  std::copy_n(x.begin(), kConvolutionLength, input_.begin());
  fft_.forward(input_, x_, false);

  std::fill(input_.begin(), input_.end(), 0.0f);
  fft_.convolve_accumulate(x_, h_, input_, 1.0f / static_cast<float>(kFftSize));
  fft_.backward(input_, output_, false);
  std::copy_n(output_.begin() + (kFrameSize20ms12kHz - 1), kNumLags12kHz, ac.begin());
}

}  // namespace tambrel_agc2::rnn_vad
