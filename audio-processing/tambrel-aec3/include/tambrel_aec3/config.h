// EchoCanceller3Config: the echo canceller's configuration record, its default value and
// the default for multichannel render. Components copy the values they need.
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
  bool echo_can_saturate = true;
  bool bounded_erl = false;
  bool operator==(const EpStrength&) const = default;
};

struct EchoAudibility {
  bool use_stationarity_properties = false;
  bool use_stationarity_properties_at_init = false;
  bool operator==(const EchoAudibility&) const = default;
};

struct Erle {
  float min = 1.0f;
  bool operator==(const Erle&) const = default;
};

struct SuppressorGainTuning {
  float max_gain_increase;
  float max_low_band_gain_decrease;
  bool operator==(const SuppressorGainTuning&) const = default;
};

struct Suppressor {
  SuppressorGainTuning normal_tuning{2.0f, 0.25f};
  bool operator==(const Suppressor&) const = default;
};

// Groups not listed here (echo model, comfort noise, the rest of the suppressor and of
// the ERLE settings) join the record with the components that read them.
struct EchoCanceller3Config {
  Buffering buffering;
  Delay delay;
  Filter filter;
  Erle erle;
  EpStrength ep_strength;
  EchoAudibility echo_audibility;
  RenderLevels render_levels;
  Suppressor suppressor;
  MultiChannel multi_channel;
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
