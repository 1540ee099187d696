// Settings of the linear stage (reverb model, ERLE bounds, transparency reset) that the
// shared configuration record does not carry; the defaults are the record's defaults.
#pragma once

#include <cstdint>

namespace tambrel_aec3::config {

// Passed next to EchoCanceller3Config to the components of the linear stage. A plain
// value, copied by every component that reads it.
struct LinearStageConfig {
  // ep_strength: the absolute value is the (initial) reverb decay per block; a negative
  // value turns on adaptive decay estimation.
  float reverb_decay = 0.83f;
  // ep_strength: the absolute value is the mild decay asked for during near-end activity.
  float nearend_reverb_decay = 0.83f;
  // ep_strength: the tail response never lies below the last filter block's response.
  bool conservative_tail_response = true;
  // erle: upper bounds of the per-bin ERLE below and from bin 32.
  float erle_max_low = 4.0f;
  float erle_max_high = 1.5f;
  // erle: a signal-dependent ERLE estimator runs when this is 2 or more.
  std::uint64_t erle_num_sections = 1;
  bool erle_onset_detection = true;
  bool erle_clamp_quality_to_zero = true;
  bool erle_clamp_quality_to_one = true;
  // echo_removal_control: a full reset also clears the counting transparency detector's
  // recent convergence.
  bool linear_and_stable_echo_path = false;
  bool operator==(const LinearStageConfig&) const = default;
};

}  // namespace tambrel_aec3::config

namespace tambrel_aec3 {
using config::LinearStageConfig;
}  // namespace tambrel_aec3
