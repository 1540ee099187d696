// The fast logarithm, exponential and power approximations of the noise suppressor;
// its output is defined with these, not with the exact functions.
#pragma once

namespace tambrel_ns::fast_math {

// log2 from the bit pattern of a positive float: bits × 2^−23 − 126.942696.
[[nodiscard]] float fast_log2(float x);
// fast_log2(x) × 0.69314718.
[[nodiscard]] float fast_ln(float x);
// 2^((x × log10(e)) × fast_log2(10)).
[[nodiscard]] float fast_exp(float x);
// 2^(p × fast_log2(b)).
[[nodiscard]] float fast_pow(float b, float p);

}  // namespace tambrel_ns::fast_math
