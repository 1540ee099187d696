// RenderDelayController: the echo path delay in blocks, with hysteresis against small
// increases of a refined estimate.
#pragma once

#include <cstdint>
#include <optional>

#include "tambrel_aec3/echo_path_delay_estimator.h"

namespace tambrel_aec3::render_delay_controller {

// The delay to report: a rise to at most `limit` blocks above the current delay keeps
// the current one; other changes are taken at once.
[[nodiscard]] std::uint64_t apply_hysteresis(std::optional<std::uint64_t> current,
                                             std::uint64_t fresh, std::int64_t limit);

// A plain single-threaded value; nothing allocates after construction.
class RenderDelayController {
 public:
  RenderDelayController(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                        std::size_t num_capture_channels);

  // Called once per capture block; the delay in blocks, or none before a first estimate.
  [[nodiscard]] std::optional<DelayEstimate> get_delay(const DownsampledRenderBuffer& render,
                                                       const Block& capture);
  void soft_reset();
  void hard_reset();
  [[nodiscard]] bool has_clockdrift() const {
    return estimator_.drift_level() != echo_path_delay_estimator::DriftLevel::None;
  }
  [[nodiscard]] const echo_path_delay_estimator::EchoPathDelayEstimator& estimator() const {
    return estimator_;
  }

 private:
  echo_path_delay_estimator::EchoPathDelayEstimator estimator_;
  std::int32_t hysteresis_blocks_;
  std::optional<DelayEstimate> delay_;
  std::optional<DelayEstimate> estimate_;
  DelayQuality last_quality_ = DelayQuality::Coarse;
};

}  // namespace tambrel_aec3::render_delay_controller
