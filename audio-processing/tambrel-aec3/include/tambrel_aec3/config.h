// EchoCanceller3Config: the echo canceller's configuration record (every group of every
// stage), its default value and the default for multichannel render. Components copy the
// values they need at construction.
#pragma once

#include <cstdint>

namespace tambrel_aec3::config {

struct Buffering {
  std::uint64_t excess_render_check_interval_blocks = 250;
  std::uint64_t max_excess_render_blocks = 8;
  bool operator==(const Buffering&) const = default;
};

struct RenderLevels {
  float active_render_level = 100.0f;
  float poor_excitation_level = 150.0f;
  float poor_excitation_level_ds8 = 20.0f;
  float render_gain_db = 0.0f;
  bool operator==(const RenderLevels&) const = default;
};

struct RefinedFilterSettings {
  std::uint64_t length_blocks;
  float leak_converged;
  float leak_diverged;
  float error_floor;
  float error_ceiling;
  float noise_gate;
  bool operator==(const RefinedFilterSettings&) const = default;
};

struct CoarseFilterSettings {
  std::uint64_t length_blocks;
  float step;
  float noise_gate;
  bool operator==(const CoarseFilterSettings&) const = default;
};

struct Filter {
  RefinedFilterSettings refined{13, 0.00005f, 0.05f, 0.001f, 2.0f, 20075344.0f};
  RefinedFilterSettings refined_initial{12, 0.005f, 0.5f, 0.001f, 2.0f, 20075344.0f};
  CoarseFilterSettings coarse{13, 0.7f, 20075344.0f};
  CoarseFilterSettings coarse_initial{12, 0.9f, 20075344.0f};
  std::uint64_t config_change_blocks = 250;
  float initial_state_seconds = 2.5f;
  std::int32_t coarse_reset_hangover_blocks = 25;
  bool conservative_initial_phase = false;
  bool use_linear_filter = true;
  bool high_pass_render_reference = false;
  bool export_linear_output = false;
  bool use_coarse_output = true;
  bool operator==(const Filter&) const = default;
};

struct AlignmentMixing {
  float strong_block_power;
  bool average_channels;
  bool adaptive_selection;
  bool prefer_first_two;
  bool operator==(const AlignmentMixing&) const = default;
};

struct Delay {
  std::uint64_t default_delay_blocks = 5;
  std::uint64_t decimation_factor = 4;
  std::uint64_t num_matched_filters = 5;
  std::uint64_t headroom_samples = 32;
  std::uint64_t hysteresis_blocks = 1;
  std::uint64_t fixed_capture_delay_samples = 0;
  std::int32_t selection_threshold_initial = 5;
  std::int32_t selection_threshold_converged = 20;
  float matched_filter_step_initial = 0.7f;
  float matched_filter_step_converged = 0.7f;
  float lag_error_ratio = 0.2f;
  AlignmentMixing render_mixing{10000.0f, false, true, true};
  AlignmentMixing capture_mixing{10000.0f, false, true, false};
  bool use_external_delay = false;
  bool track_echo_onset = true;
  bool operator==(const Delay&) const = default;
};

struct MultiChannel {
  bool detect_stereo = true;
  float stereo_threshold = 0.0f;
  std::int32_t stereo_timeout_seconds = 300;
  float stereo_hysteresis_seconds = 2.0f;
  bool operator==(const MultiChannel&) const = default;
};

struct EpStrength {
  float default_gain = 1.0f;
  // The absolute value is the (initial) reverb decay per block; a negative value turns
  // on adaptive decay estimation.
  float reverb_decay = 0.83f;
  // The absolute value is the mild decay asked for during near-end activity.
  float nearend_reverb_decay = 0.83f;
  // The tail response never lies below the last filter block's response.
  bool conservative_tail_response = true;
  bool echo_can_saturate = true;
  bool bounded_erl = false;
  bool onset_compensation_in_dominant_nearend = false;
  bool operator==(const EpStrength&) const = default;
};

struct EchoAudibility {
  float low_render_limit = 256.0f;
  float normal_render_limit = 64.0f;
  float floor_power = 128.0f;
  float audibility_threshold_low = 10.0f;
  float audibility_threshold_mid = 10.0f;
  float audibility_threshold_high = 10.0f;
  bool use_stationarity_properties = false;
  bool use_stationarity_properties_at_init = false;
  bool operator==(const EchoAudibility&) const = default;
};

struct Erle {
  float min = 1.0f;
  // Upper bounds of the per-bin ERLE below and from bin 32.
  float max_low = 4.0f;
  float max_high = 1.5f;
  // A signal-dependent ERLE estimator runs when this is 2 or more.
  std::uint64_t num_sections = 1;
  bool onset_detection = true;
  bool clamp_quality_to_zero = true;
  bool clamp_quality_to_one = true;
  bool operator==(const Erle&) const = default;
};

struct EchoRemovalControl {
  bool has_clock_drift = false;
  // A full reset also clears the counting transparency detector's recent convergence.
  bool linear_and_stable_echo_path = false;
  bool operator==(const EchoRemovalControl&) const = default;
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

struct EchoCanceller3Config {
  Buffering buffering;
  Delay delay;
  Filter filter;
  Erle erle;
  EpStrength ep_strength;
  EchoAudibility echo_audibility;
  RenderLevels render_levels;
  EchoRemovalControl echo_removal_control;
  EchoModel echo_model;
  ComfortNoise comfort_noise;
  Suppressor suppressor;
  MultiChannel multi_channel;
  // Chooses the probabilistic transparency detector over the counting one.
  bool use_probabilistic_transparency_detector = false;
  bool operator==(const EchoCanceller3Config&) const = default;
};

// The default with the shorter, faster coarse filter and the gentler suppressor gain
// limits that suit multichannel render.
[[nodiscard]] EchoCanceller3Config create_default_multichannel_config();

}  // namespace tambrel_aec3::config

namespace tambrel_aec3 {
using config::EchoCanceller3Config;
}  // namespace tambrel_aec3
