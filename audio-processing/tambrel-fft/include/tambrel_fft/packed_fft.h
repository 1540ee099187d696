// PackedFft: mixed-radix FFT (radix 2, 3, 4, 5 passes) for real and complex data of
// sizes 2^a 3^b 5^c, with internal and canonical spectrum orders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tambrel_fft::packed_fft {

enum class FftType { Real, Complex };

// "Real" or "Complex".
[[nodiscard]] std::string_view fft_type_name(FftType type);

// Spectrum of a Real transform of size n (X(k) = sum x(j) e^(-2 pi i jk/n), R = Re, I = Im):
//   internal order:  R(0), R(1), I(1), ..., R(n/2-1), I(n/2-1), R(n/2)
//   canonical order: R(0), R(n/2), R(1), I(1), ..., R(n/2-1), I(n/2-1)
// A Complex transform has one layout, X(0), X(1), ... interleaved (re, im); the ordered
// flag does nothing for it. No direction scales: backward(forward(x)) = n x.
//
// Tables and scratch are allocated at construction; forward and backward allocate
// nothing. forward and backward use the object's scratch buffer, so one PackedFft serves
// one thread at a time.
class PackedFft {
 public:
  // Valid sizes: Real n >= 32 and even, Complex n >= 16 and a multiple of 4, with no prime
  // factor other than 2, 3, 5. Any other size stops the program.
  PackedFft(std::size_t n, FftType type);

  // A zero-filled buffer of the transform's buffer size (n floats for Real, 2n Complex).
  [[nodiscard]] std::vector<float> create_buffer() const;

  // output = unscaled forward transform (e^-i sign) of input, canonical order when
  // `ordered`, internal order otherwise. input holds at least the buffer size (the rest is
  // ignored) and is not changed; output holds exactly the buffer size and is a distinct
  // buffer. Wrong lengths stop the program.
  void forward(std::span<const float> input, std::span<float> output, bool ordered);
  // Unscaled inverse (e^+i sign) of a spectrum in canonical (`ordered`) or internal order.
  void backward(std::span<const float> input, std::span<float> output, bool ordered);
  // The same transforms on the scalar passes, one butterfly at a time in the order of the
  // factor list: equal to forward / backward bit for bit.
  void forward_scalar(std::span<const float> input, std::span<float> output, bool ordered);
  void backward_scalar(std::span<const float> input, std::span<float> output, bool ordered);

  // ab += scaling * (a * b) per frequency, for spectra in internal order. Each product is
  // rounded before it is scaled and added. Buffers shorter than the buffer size stop the
  // program.
  void convolve_accumulate(std::span<const float> a, std::span<const float> b,
                           std::span<float> ab, float scaling) const;

  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] FftType type() const { return type_; }
  [[nodiscard]] std::size_t buffer_size() const { return scratch_.size(); }
  // The radices of the factor list in pass order (480 Real: 2, 4, 4, 3, 5).
  [[nodiscard]] std::span<const std::int32_t> factors() const;
  // The whole list: n, the number of factors, then the radices (15 entries).
  [[nodiscard]] const std::array<std::int32_t, 15>& factor_list() const { return factor_list_; }

 private:
  // One complex pass as the 4-lane form runs it: the butterflies t = k ido + i of the pass
  // in groups of four neighbours; or the first two or the last two passes together.
  struct Pass {
    int radix = 0;
    int fused_radix = 0;  // not 0: the last pass, of this radix, runs within this one
    bool fused_first = false;  // the first two passes, both of radix 4, in one
    std::size_t ido = 0;
    std::size_t l1 = 0;
    std::size_t chunks = 0;             // groups of four butterflies; the rest run scalar
    std::size_t twiddle_offset = 0;     // where this pass's twiddles start in twiddles_
    std::vector<std::uint32_t> starts;  // per butterfly: i + ido radix k
    std::vector<float> lane_twiddles;   // per group, per leg j >= 1 (of both fused first
                                        // passes for them): 4 re, then 4 im
    std::vector<std::uint32_t> origin;  // per group: lane masks of the butterflies with i = 0
    std::vector<float> lane_twiddles8;  // the fused first passes' in groups of eight (AVX2)
  };

  // planar: the fused last passes leave their values in a real and an imaginary plane
  // (a Real forward transform of a two-pass plan, whose split reads them so).
  void run_passes(const float* input, float* first, float* second, int sign,
                  bool planar) const;
  void run_scalar_passes(const float* input, float* first, float* second, int sign) const;
  void run(bool lanes, const float* input, float* first, float* second, int sign,
           bool planar = false) const;
  void transform_forward(std::span<const float> input, std::span<float> output, bool ordered,
                         bool lanes);
  void transform_backward(std::span<const float> input, std::span<float> output, bool ordered,
                          bool lanes);
  void check_buffers(std::span<const float> input, std::span<float> output) const;

  std::vector<float> twiddles_;    // complex passes' twiddles, 2 floats per value
  std::vector<float> split_;       // Real: cos, then sin of 2 pi k/n for 0 <= k <= n/4
  std::vector<float> scratch_;
  std::size_t n_;
  std::size_t complex_count_;      // n/2 for Real, n for Complex
  std::array<std::int32_t, 15> factor_list_{};
  std::vector<std::int32_t> passes_;  // radices of the complex passes, in order
  std::vector<Pass> plan_;
  FftType type_;
  bool planar_split_ = false;  // Real, and plan_ is the fused first and last passes
  bool wide_ = false;          // AVX2 at construction: the split and the fused passes
                               // take eight values at a time
};

}  // namespace tambrel_fft::packed_fft
