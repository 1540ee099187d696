// FftProcessor: magnitudes of a forward complex FFT of a fixed size of real samples,
// on the mixed-radix PackedFft of tambrel_fft.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace tambrel_fft::packed_fft {
class PackedFft;
}

namespace kivo_audio::dsp::fft {

// Planned once at construction; `process_into` allocates nothing. One thread at a time.
class FftProcessor {
 public:
  // Sizes the transform takes: at least 16, a multiple of 4, no prime factor above 5
  // (512 is one). Any other size is refused with an error naming it.
  [[nodiscard]] static base::Result<FftProcessor> create(std::size_t n);

  FftProcessor(FftProcessor&&) noexcept;
  FftProcessor& operator=(FftProcessor&&) noexcept;
  ~FftProcessor();

  // n / 2 + 1 magnitudes |X(k)| of the n real samples in `signal` (imaginary parts 0).
  // A signal or output of another length stops the program.
  void process_into(std::span<const float> signal, std::span<float> magnitudes);
  [[nodiscard]] std::vector<float> process(std::span<const float> signal);

  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] static bool supports(std::size_t n);

 private:
  explicit FftProcessor(std::size_t n);
  std::unique_ptr<tambrel_fft::packed_fft::PackedFft> fft_;
  std::vector<float> input_;   // interleaved (re, im)
  std::vector<float> output_;
  std::size_t n_;
};

}  // namespace kivo_audio::dsp::fft
