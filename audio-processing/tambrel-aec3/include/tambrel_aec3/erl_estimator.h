// ErlEstimator: the time-domain echo return loss (echo power over render power) from
// blocks where some filter has converged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::erl_estimator {

// A plain single-threaded value; no allocation.
class ErlEstimator {
 public:
  explicit ErlEstimator(std::uint64_t startup_phase_length_blocks)
      : startup_phase_length_blocks_(startup_phase_length_blocks) {}

  // `render_spectra`: one spectrum per render channel; `capture_spectra` one per capture
  // channel.
  void update(std::span<const bool> converged_filters, std::span<const PowerSpectrum> render_spectra,
              std::span<const PowerSpectrum> capture_spectra);
  void reset() { blocks_since_reset_ = 0; }
  [[nodiscard]] float erl_time_domain() const { return erl_time_domain_; }

 private:
  std::uint64_t startup_phase_length_blocks_;
  std::uint64_t blocks_since_reset_ = 0;
  float erl_time_domain_ = 1000.0f;
  std::int32_t hold_counter_time_domain_ = 0;
};

}  // namespace tambrel_aec3::erl_estimator
