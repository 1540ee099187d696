// Conversions between the unit sample scale (full scale ±1) of the processing module's
// callers and the 16-bit sample scale (full scale ±32768) it works on inside.
#pragma once

#include <span>

namespace tambrel_common_audio {

// Each element independently: S16 scale → unit scale clamps to [−32768, 32768] and
// multiplies by 2^−15; unit scale → S16 scale clamps to [−1, 1] and multiplies by
// 32768. Neither rounds to an integer; a NaN stays NaN. The slice forms abort with
// "slice length mismatch" on unequal lengths. Nothing allocates.
void float_s16_to_float_slice(std::span<const float> source, std::span<float> destination);
void float_s16_to_float_slice_inplace(std::span<float> buffer);
void float_to_float_s16_slice(std::span<const float> source, std::span<float> destination);
void float_to_float_s16_slice_inplace(std::span<float> buffer);

// The single-sample rules.
[[nodiscard]] inline float float_s16_to_float(float v) {
  v = v < -32768.0f ? -32768.0f : v;
  v = v > 32768.0f ? 32768.0f : v;
  return v * (1.0f / 32768.0f);
}

[[nodiscard]] inline float float_to_float_s16(float v) {
  v = v < -1.0f ? -1.0f : v;
  v = v > 1.0f ? 1.0f : v;
  return v * 32768.0f;
}

}  // namespace tambrel_common_audio
