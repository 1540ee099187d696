// SuppressionConfig: the settings of the non-linear suppression stages (comfort noise,
// suppressor, echo audibility limits, echo model, clock drift) with their defaults.
#pragma once

#include <cstdint>

#include "tambrel_aec3/config.h"

namespace tambrel_aec3::suppression_config {

struct ComfortNoise {
  float noise_floor_dbfs = -96.03406f;
  bool operator==(const ComfortNoise&) const = default;
};

struct MaskingThresholds {
  float transparent_echo_to_nearend;
  float suppress_echo_to_nearend;
  float transparent_echo_to_noise;
  bool operator==(const MaskingThresholds&) const = default;
};

struct Tuning {
  MaskingThresholds low_band_mask;
  MaskingThresholds high_band_mask;
  float max_gain_increase;
  float max_low_band_gain_decrease;
  bool operator==(const Tuning&) const = default;
};

struct DominantNearendDetection {
  float echo_to_nearend_threshold = 0.25f;
  float echo_to_nearend_exit_threshold = 10.0f;
  float nearend_to_noise_threshold = 30.0f;
  std::int32_t hold_blocks = 50;
  std::int32_t trigger_blocks = 12;
  bool active_in_initial_phase = true;
  bool use_unbounded_echo = true;
  bool operator==(const DominantNearendDetection&) const = default;
};

// Inclusive bin range.
struct Subband {
  std::uint64_t low;
  std::uint64_t high;
  bool operator==(const Subband&) const = default;
};

struct SubbandNearendDetection {
  Subband subband1{1, 1};
  Subband subband2{1, 1};
  std::uint64_t smoothing_blocks = 1;
  float nearend_ratio_threshold = 1.0f;
  float nearend_to_noise_threshold = 1.0f;
  bool operator==(const SubbandNearendDetection&) const = default;
};

struct HighBandsSuppression {
  float echo_to_noise_threshold = 1.0f;
  float max_gain_during_echo = 1.0f;
  float howling_guard_threshold = 400.0f;
  float howling_guard_gain = 1.0f;
  bool operator==(const HighBandsSuppression&) const = default;
};

struct Suppressor {
  std::uint64_t nearend_smoothing_blocks = 4;
  Tuning normal_tuning{{0.3f, 0.4f, 0.3f}, {0.07f, 0.1f, 0.3f}, 2.0f, 0.25f};
  Tuning nearend_tuning{{1.09f, 1.1f, 0.3f}, {0.1f, 0.3f, 0.3f}, 2.0f, 0.25f};
  bool smooth_low_bands_in_initial_phase = true;
  std::int32_t last_always_smoothed_low_band = 0;
  std::int32_t last_smoothed_low_band = 5;
  std::int32_t last_low_band = 5;
  std::int32_t first_high_band = 8;
  DominantNearendDetection dominant_nearend;
  SubbandNearendDetection subband_nearend;
  bool use_subband_nearend_detection = false;
  HighBandsSuppression high_bands;
  float gain_increase_floor = 0.00001f;
  bool conservative_high_freq_suppression = false;
  std::int32_t high_freq_limit_first_bin = 16;
  std::int32_t high_freq_limit_bins = 1;
  bool operator==(const Suppressor&) const = default;
};

struct EchoAudibilityLimits {
  float low_render_limit = 256.0f;
  float normal_render_limit = 64.0f;
  float floor_power = 128.0f;
  float audibility_threshold_low = 10.0f;
  float audibility_threshold_mid = 10.0f;
  float audibility_threshold_high = 10.0f;
  bool operator==(const EchoAudibilityLimits&) const = default;
};

struct EchoModel {
  std::uint64_t noise_floor_hold_blocks = 50;
  std::uint64_t render_window_before = 1;
  std::uint64_t render_window_after = 1;
  float min_noise_floor_power = 1638400.0f;
  float stationary_noise_slope = 10.0f;
  float noise_gate_power = 27509.42f;
  float noise_gate_slope = 0.3f;
  bool reverb_in_nonlinear_mode = true;
  bool operator==(const EchoModel&) const = default;
};

}  // namespace tambrel_aec3::suppression_config

namespace tambrel_aec3 {

// The settings that the echo canceller configuration record does not carry yet, with
// their defaults, plus the two normal-tuning limits it does carry (copied in by
// `suppression_config_from`, so the multichannel default reaches the suppressor).
struct SuppressionConfig {
  suppression_config::ComfortNoise comfort_noise;
  suppression_config::Suppressor suppressor;
  suppression_config::EchoAudibilityLimits echo_audibility;
  suppression_config::EchoModel echo_model;
  // echo_removal_control.has_clock_drift
  bool has_clock_drift = false;
  // ep_strength.onset_compensation_in_dominant_nearend
  bool onset_compensation_in_dominant_nearend = false;
  bool operator==(const SuppressionConfig&) const = default;
};

// Defaults, with the normal tuning's gain limits taken from `config`.
[[nodiscard]] inline SuppressionConfig suppression_config_from(const EchoCanceller3Config& config) {
  SuppressionConfig s;
  s.suppressor.normal_tuning.max_gain_increase = config.suppressor.normal_tuning.max_gain_increase;
  s.suppressor.normal_tuning.max_low_band_gain_decrease =
      config.suppressor.normal_tuning.max_low_band_gain_decrease;
  return s;
}

}  // namespace tambrel_aec3
