// Fft4g: in-place radix-4 real FFT of any power-of-two size, with its twiddle and
// permutation tables built once at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tambrel_fft::fft4g {

// Packed spectrum layout of n real samples in n floats: a[0] = R(0), a[1] = R(n/2),
// a[2k] = R(k), a[2k+1] = I(k) for 1 <= k < n/2, with R(k) = sum x(j) cos(2 pi jk/n) and
// I(k) = sum x(j) sin(2 pi jk/n) (the sine sign opposite to the usual e^-i transform).
//
// Neither direction scales: irdft(rdft(x)) = (n/2) x. After construction a transform only
// reads its tables, so one object may serve several threads at once; `rdft` and `irdft`
// allocate nothing and work in place.
class Fft4g {
 public:
  // Sizes from 32 up to this one run the 4-lane (SSE2) stages, which compute the same
  // values as the scalar stages bit for bit; they keep n floats on the stack.
  static constexpr std::size_t kMaxVectorSize = 2048;

  // Tables for size n. Stops the program when n < 2 or n is not a power of two.
  explicit Fft4g(std::size_t n);

  // Forward transform of the n real samples in `a`, in place. `a` must hold exactly n.
  void rdft(std::span<float> a) const;
  // Inverse of a packed spectrum, in place; the result is (n/2) times the time signal.
  void irdft(std::span<float> a) const;
  // The same transforms on the scalar stages only: equal to rdft / irdft bit for bit.
  void rdft_scalar(std::span<float> a) const;
  void irdft_scalar(std::span<float> a) const;

  [[nodiscard]] std::size_t size() const { return n_; }
  // n/2 floats: the complex-stage twiddles (bit-reversed), then the real-spectrum table.
  [[nodiscard]] std::span<const float> twiddles() const { return w_; }
  // The first m entries of the bit-reversal index list for size n.
  [[nodiscard]] std::span<const std::size_t> bit_reversal_index() const { return ip_; }
  // Whether 8m equals the final stride of the index generation.
  [[nodiscard]] bool four_step_permutation() const { return l_equals_8m_; }

 private:
  void check_length(std::span<float> a) const;
  void apply_bitrv2(float* a) const;
  void complex_stages(float* a, bool conjugate_last) const;
  void real_spectrum_forward(float* a, bool lanes) const;
  void real_spectrum_inverse(float* a, bool lanes) const;
  void forward(float* a, bool lanes) const;
  void inverse(float* a, bool lanes) const;
  void vector_complex_stages(float* a, bool conjugate_last) const;

  std::vector<std::size_t> ip_;
  std::vector<float> w_;
  // The 4-lane path (32 <= n <= kMaxVectorSize): per group of four first-stage blocks, the
  // bit-reversed place of its first value; per block of the first stage, in groups of
  // four, w, w^2, w^3 lane by lane; per block of the later stages the same six values.
  std::vector<std::uint32_t> gather_;
  std::vector<float> lane_turns_;
  std::vector<float> block_turns_;
  std::size_t n_;
  std::size_t c_offset_;  // n/4: where the real-spectrum table starts in w_
  std::size_t c_size_;    // n/4
  std::size_t m_;
  bool l_equals_8m_;
  bool wide_;  // AVX2 at construction: every stage takes eight lanes (from 64 values)
};

}  // namespace tambrel_fft::fft4g
