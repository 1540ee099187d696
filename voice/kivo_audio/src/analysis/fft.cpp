// FftProcessor over the complex PackedFft.
#include "kivo_audio/analysis/fft.h"

#include <cmath>
#include <string>

#include "base/check.h"
#include "tambrel_fft/packed_fft.h"

namespace kivo_audio::dsp::fft {

using tambrel_fft::packed_fft::FftType;
using tambrel_fft::packed_fft::PackedFft;

bool FftProcessor::supports(std::size_t n) {
  if (n < 16 || n % 4 != 0) return false;
  for (const std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

base::Result<FftProcessor> FftProcessor::create(std::size_t n) {
  if (!supports(n)) {
    return base::fail("create analysis FFT",
                      "size " + std::to_string(n) +
                          " is not supported (needs at least 16, a multiple of 4, and no "
                          "prime factor other than 2, 3 and 5)");
  }
  return FftProcessor(n);
}

FftProcessor::FftProcessor(std::size_t n)
    : fft_(std::make_unique<PackedFft>(n, FftType::Complex)),
      input_(2 * n, 0.0f),
      output_(2 * n, 0.0f),
      n_(n) {}

FftProcessor::FftProcessor(FftProcessor&&) noexcept = default;
FftProcessor& FftProcessor::operator=(FftProcessor&&) noexcept = default;
FftProcessor::~FftProcessor() = default;

void FftProcessor::process_into(std::span<const float> signal, std::span<float> magnitudes) {
  base::check(signal.size() == n_, "signal length must equal FFT size");
  base::check(magnitudes.size() == n_ / 2 + 1, "magnitude length must equal FFT size / 2 + 1");
  for (std::size_t i = 0; i < n_; ++i) {
    input_[2 * i] = signal[i];
    input_[2 * i + 1] = 0.0f;
  }
  fft_->forward(input_, output_, false);
  for (std::size_t k = 0; k < magnitudes.size(); ++k) {
    // hypot avoids overflow in re^2 + im^2 for very large inputs.
    magnitudes[k] = std::hypot(output_[2 * k], output_[2 * k + 1]);
  }
}

std::vector<float> FftProcessor::process(std::span<const float> signal) {
  std::vector<float> magnitudes(n_ / 2 + 1, 0.0f);
  process_into(signal, magnitudes);
  return magnitudes;
}

}  // namespace kivo_audio::dsp::fft
