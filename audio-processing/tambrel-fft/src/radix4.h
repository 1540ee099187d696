// Scalar building blocks of the radix-4 real FFTs: the bit-reversal index list, the
// permutation it drives, the complex stages and the real-spectrum steps.
#pragma once

#include <cstddef>
#include <vector>

namespace tambrel_fft::detail {

// Index list of the bit-reversal permutation for `size` floats (size/2 complex values):
// entry j < m is twice the bit-reversed value of j, so the full reversal of
// i = j + m*k + m*m*h is ip[j]/2 + ip[k]/(2m) + reverse(h), h taking 2 or 4 values.
struct BitReversal {
  std::vector<std::size_t> ip;
  std::size_t m = 1;
  bool l_equals_8m = false;
};

[[nodiscard]] BitReversal make_bit_reversal(std::size_t size);

// Swaps the complex values of `a` (size floats) into bit-reversed order.
void apply_bit_reversal(float* a, std::size_t size, const std::size_t* ip, std::size_t m,
                        bool l_equals_8m);

// One radix-4 stage over `count` complex values with leg distance h (h = 1, 4, 16, ...):
// blocks of 4h values, block q turned by t[q], t[q]^2, t[q]^3, where t holds the
// bit-reversed twiddles (interleaved). With `t` null only block 0 runs, untwiddled, and
// `conjugate` negates the imaginary parts it writes (the last stage of the inverse).
void radix4_stage(float* a, std::size_t count, std::size_t h, const float* t, bool conjugate);

// The last radix-2 stage (leg distance count/2, untwiddled).
void radix2_last_stage(float* a, std::size_t count, bool conjugate);

}  // namespace tambrel_fft::detail
