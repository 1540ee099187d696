// Shared pieces of gain controller 2: the adaptive-digital configuration, the speech
// threshold and the 16-bit-scale to dBFS conversion every component uses.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace tambrel_agc2 {

// The level of a value at or below 1 on the 16-bit scale: the 32-bit float nearest
// -20·log10(32768).
inline constexpr float kMinLevelDbfs = -90.30899810791016f;

// A frame counts as speech when its speech probability is at least this.
inline constexpr float kVadConfidenceThreshold = 0.95f;

// Frames per second of the 10 ms framing.
inline constexpr int kFramesPerSecond = 100;
inline constexpr int kFrameDurationMs = 10;

// The adaptive digital gain's configuration (dB and dBFS values).
struct AdaptiveDigitalConfig {
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  // Must be a number of at least 0; 0 freezes the gain at initial_gain_db.
  float max_gain_change_db_per_second = 6.0f;
  float max_output_noise_level_dbfs = -50.0f;
};

// S16-to-dBFS: v ≤ 1 gives kMinLevelDbfs, otherwise 20·log10(v) − 90.30899810791016.
[[nodiscard]] inline float float_s16_to_dbfs(float v) {
  if (v <= 1.0f) return kMinLevelDbfs;
  return 20.0f * std::log10(v) - 90.30899810791016f;
}

// dB to a linear amplitude ratio.
[[nodiscard]] inline float db_to_ratio(float db) { return std::pow(10.0f, db / 20.0f); }

// Lists of channel slices as the stages take them.
using ChannelsView = std::span<const std::span<float>>;
using ConstChannelsView = std::span<const std::span<const float>>;

}  // namespace tambrel_agc2
