// EchoAudibility: marks the bins where echo of stationary render content is treated as
// inaudible, from the render history at the echo path delay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/stationarity_estimator.h"

namespace tambrel_aec3::echo_audibility {

// A plain single-threaded value; no allocation after construction.
class EchoAudibility {
 public:
  explicit EchoAudibility(const EchoCanceller3Config& config)
      : use_stationarity_at_init_(config.echo_audibility.use_stationarity_properties_at_init) {}

  void update(const RenderBuffer& render_buffer,
              std::span<const float, kFftLengthBy2Plus1> render_reverb, std::int32_t min_delay,
              bool external_delay_seen);
  // 0 for stationary bins (once converged or with stationarity at init), else 1.
  void get_residual_echo_scaling(bool filter_has_had_time_to_converge,
                                 std::span<float, kFftLengthBy2Plus1> scaling) const;

  [[nodiscard]] const stationarity_estimator::StationarityEstimator& stationarity() const {
    return stationarity_;
  }
  [[nodiscard]] bool non_zero_render_seen() const { return non_zero_render_seen_; }

 private:
  std::optional<std::size_t> render_spectrum_write_prev_;
  std::size_t render_block_write_prev_ = 0;
  bool non_zero_render_seen_ = false;
  bool use_stationarity_at_init_;
  stationarity_estimator::StationarityEstimator stationarity_;
};

}  // namespace tambrel_aec3::echo_audibility
