// The vector kernels of the processing chain (dot products, the sinc convolution,
// spectral element-wise operations), each in a scalar and a 4-lane vector form.
#pragma once

#include <cstdint>
#include <span>

namespace tambrel_simd {

// Selects the form of every kernel below. Users fix it when they are built.
//   scalar:  one element at a time, in order.
//   vector4: groups of four elements from the start (lanes 0-3), then the
//            remaining length mod 4 elements one at a time.
// Both forms round every product before adding it (no fused multiply-add), and
// each keeps a fixed summation order, so results are reproducible bit for bit.
enum class SimdBackend : std::uint8_t { scalar, vector4 };

// How many lanes the vector4 forms load and multiply at a time. With avx2 the
// element-wise kernels take eight elements per instruction and the reductions load
// and multiply eight while still adding into their four lane sums in order, so both
// widths give the same bits. Chosen once, when the program starts, from the processor:
// avx2 where it has AVX2, unless MURMEX_SIMD=sse2 is in the environment (for benchmarks).
enum class LaneWidth : std::uint8_t { sse2, avx2 };
[[nodiscard]] LaneWidth lane_width();
// Runs the vector4 forms at `width` from now on (avx2 only where the processor has
// it); for tests that hold both widths to the same bits. Users that fix their loops
// when they are built read the width then.
void set_lane_width(LaneWidth width);

// The kernels are pure functions of their arguments apart from their outputs; they
// hold no state, never allocate and may run on any thread. The element count is
// the length of the output (or of the first input where there is none); a shorter
// sequence is a programming error that aborts before anything is read past its end.

// Σ a[i]·b[i] over the length of a.
//   vector4: four lane sums from 0, combined as (l0 + l2) + (l1 + l3), then the
//            remaining products added one by one.
//   scalar:  one running sum from -0, in order.
[[nodiscard]] float dot_product(SimdBackend backend, std::span<const float> a,
                                std::span<const float> b);

// (1 − f)·Σ input[i]·k1[i] + f·Σ input[i]·k2[i] over the length of input.
//   vector4: f rounded to float and 1 − f formed in float; per lane
//            S1·(1 − f) + S2·f, lanes combined as in dot_product, then each
//            remaining element adds ((1 − f)·input[i])·k1[i] + (input[i]·f)·k2[i].
//   scalar:  float running sums S1, S2 from 0; (1 − f)·S1 + f·S2 in double,
//            rounded to float.
[[nodiscard]] float convolve_sinc(SimdBackend backend, std::span<const float> input,
                                  std::span<const float> k1, std::span<const float> k2,
                                  double factor);

// out[k] = re[k]² + im[k]². Same result in both forms.
void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out);

// out[k] = the larger of a[k] and b[k]; +0 is larger than -0. With exactly one NaN
// operand the scalar form (and the vector form's remaining elements) return the other
// operand, while the vector form's groups of four return NaN.
void elementwise_max(SimdBackend backend, std::span<const float> a, std::span<const float> b,
                     std::span<float> out);

// x[k] = √x[k], correctly rounded (a negative input gives NaN). Same in both forms.
void elementwise_sqrt(SimdBackend backend, std::span<float> x);

// acc[k] += x[k]. Same in both forms.
void elementwise_accumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc);

// acc += conj(a)·b. The count is the length of acc_re.
//   vector4 groups: acc_re = (a_re·b_re + acc_re) + a_im·b_im,
//                   acc_im = (a_re·b_im + acc_im) − a_im·b_re.
//   scalar and remaining elements: acc_re = acc_re + (a_re·b_re + a_im·b_im),
//                   acc_im = (a_re·b_im − a_im·b_re) + acc_im.
void complex_multiply_accumulate(SimdBackend backend, std::span<const float> a_re,
                                 std::span<const float> a_im, std::span<const float> b_re,
                                 std::span<const float> b_im, std::span<float> acc_re,
                                 std::span<float> acc_im);

// acc += a·b. The count is the length of acc_re.
//   vector4 groups: acc_re = (a_re·b_re + acc_re) − a_im·b_im,
//                   acc_im = a_im·b_re + (a_re·b_im + acc_im).
//   scalar and remaining elements: acc_re = acc_re + (a_re·b_re − a_im·b_im),
//                   acc_im = (a_im·b_re + a_re·b_im) + acc_im.
void complex_multiply_accumulate_standard(SimdBackend backend, std::span<const float> a_re,
                                          std::span<const float> a_im,
                                          std::span<const float> b_re,
                                          std::span<const float> b_im, std::span<float> acc_re,
                                          std::span<float> acc_im);

}  // namespace tambrel_simd
