// Sample-scale conversions, four samples at a time with SSE2 (same results as the
// single-sample rules: clamping is exact and the scale factors are powers of two).
#include "tambrel_common_audio/audio_util.h"

#include <cstddef>

#include "base/check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tambrel_common_audio {
namespace {

// Clamps to [−limit, limit] and scales. maxps/minps return their second operand when
// either is NaN, so the sample goes second and a NaN passes through.
template <float (*Rule)(float)>
void convert(const float* in, float* out, std::size_t n, float limit, float scale) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-limit);
  const __m128 hi = _mm_set1_ps(limit);
  const __m128 k = _mm_set1_ps(scale);
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(in + i);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_min_ps(hi, _mm_max_ps(lo, v)), k));
  }
#else
  (void)limit;
  (void)scale;
#endif
  for (; i < n; ++i) out[i] = Rule(in[i]);
}

constexpr float kS16Limit = 32768.0f;
constexpr float kS16ToUnit = 1.0f / 32768.0f;

}  // namespace

void float_s16_to_float_slice(std::span<const float> source, std::span<float> destination) {
  base::check(source.size() == destination.size(), "slice length mismatch");
  convert<float_s16_to_float>(source.data(), destination.data(), source.size(), kS16Limit,
                              kS16ToUnit);
}

void float_s16_to_float_slice_inplace(std::span<float> buffer) {
  convert<float_s16_to_float>(buffer.data(), buffer.data(), buffer.size(), kS16Limit, kS16ToUnit);
}

void float_to_float_s16_slice(std::span<const float> source, std::span<float> destination) {
  base::check(source.size() == destination.size(), "slice length mismatch");
  convert<float_to_float_s16>(source.data(), destination.data(), source.size(), 1.0f, kS16Limit);
}

void float_to_float_s16_slice_inplace(std::span<float> buffer) {
  convert<float_to_float_s16>(buffer.data(), buffer.data(), buffer.size(), 1.0f, kS16Limit);
}

}  // namespace tambrel_common_audio
