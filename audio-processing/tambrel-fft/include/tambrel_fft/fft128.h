// The fixed 128-point real FFT: the Fft4g transform for n = 128 with constant tables and
// 4-lane (SSE2) stages, plus a scalar twin that computes bit for bit the same values.
#pragma once

#include <array>
#include <cstddef>

namespace tambrel_fft::fft128 {

inline constexpr std::size_t kSize = 128;

// Same layout, signs and scaling as Fft4g::rdft / irdft for n = 128: forward is unscaled,
// inverse(forward(x)) = 64 x. In place, no allocation, no shared state (thread-safe).
void forward(std::array<float, kSize>& a);
void inverse(std::array<float, kSize>& a);

// The same sequence of operations on plain floats, one lane at a time. Results equal the
// vector form exactly; it exists to hold the vector stages to their order of operations.
namespace scalar {
void forward(std::array<float, kSize>& a);
void inverse(std::array<float, kSize>& a);
}  // namespace scalar

}  // namespace tambrel_fft::fft128
