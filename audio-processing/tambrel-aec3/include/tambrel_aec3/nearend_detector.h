// Near-end detection for the suppressor: the dominant detector (counted evidence with a
// hold) and the subband detector (a ratio of two smoothed subbands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tambrel_aec3/moving_average.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/config.h"

namespace tambrel_aec3::nearend_detector {

// Single-threaded values; no allocation after construction. Spectra are one per
// capture channel.
class DominantNearendDetector {
 public:
  DominantNearendDetector(const config::DominantNearendDetection& config,
                          std::size_t num_capture_channels);
  void update(std::span<const PowerSpectrum> nearend_spectrum,
              std::span<const PowerSpectrum> residual_echo_spectrum,
              std::span<const PowerSpectrum> comfort_noise_spectrum, bool initial_state);
  [[nodiscard]] bool is_nearend_state() const { return nearend_state_; }
  [[nodiscard]] std::span<const std::int32_t> hold_counters() const { return hold_counters_; }
  [[nodiscard]] std::span<const std::int32_t> trigger_counters() const { return trigger_counters_; }

 private:
  std::vector<std::int32_t> trigger_counters_;
  std::vector<std::int32_t> hold_counters_;
  std::size_t num_capture_channels_;
  float echo_to_nearend_threshold_;
  float echo_to_nearend_exit_threshold_;
  float nearend_to_noise_threshold_;
  std::int32_t hold_blocks_;
  std::int32_t trigger_blocks_;
  bool active_in_initial_phase_;
  bool nearend_state_ = false;
};

class SubbandNearendDetector {
 public:
  // Stops the program on a subband outside bins 0..64 or a zero smoothing length.
  SubbandNearendDetector(const config::SubbandNearendDetection& config,
                         std::size_t num_capture_channels);
  // The residual echo is not used.
  void update(std::span<const PowerSpectrum> nearend_spectrum,
              std::span<const PowerSpectrum> residual_echo_spectrum,
              std::span<const PowerSpectrum> comfort_noise_spectrum, bool initial_state);
  [[nodiscard]] bool is_nearend_state() const { return nearend_state_; }

 private:
  std::vector<moving_average::MovingAverage> nearend_smoothers_;
  config::Subband subband1_;
  config::Subband subband2_;
  std::size_t num_capture_channels_;
  float nearend_ratio_threshold_;
  float nearend_to_noise_threshold_;
  float subband1_scale_;
  float subband2_scale_;
  bool nearend_state_ = false;
  PowerSpectrum averaged_{};
};

// The detector the suppressor configuration chooses.
class NearendDetector {
 public:
  NearendDetector(const config::Suppressor& config, std::size_t num_capture_channels);
  void update(std::span<const PowerSpectrum> nearend_spectrum,
              std::span<const PowerSpectrum> residual_echo_spectrum,
              std::span<const PowerSpectrum> comfort_noise_spectrum, bool initial_state);
  [[nodiscard]] bool is_nearend_state() const;
  [[nodiscard]] const std::variant<DominantNearendDetector, SubbandNearendDetector>& detector()
      const {
    return detector_;
  }

 private:
  std::variant<DominantNearendDetector, SubbandNearendDetector> detector_;
};

}  // namespace tambrel_aec3::nearend_detector
