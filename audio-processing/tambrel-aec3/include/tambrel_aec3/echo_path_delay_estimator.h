// EchoPathDelayEstimator: decimates the capture block, runs the matched filters and the
// lag aggregator, and watches the delay for clock drift.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tambrel_aec3/alignment_mixer.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/decimator.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/matched_filter.h"
#include "tambrel_aec3/matched_filter_lag_aggregator.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::echo_path_delay_estimator {

enum class DriftLevel : std::uint8_t { None, Probable, Verified };

// Recognises delays that creep by one step per update in one direction.
class DriftDetector {
 public:
  void update(std::int32_t delay);
  [[nodiscard]] DriftLevel level() const { return level_; }

 private:
  std::array<std::int32_t, 3> history_{};
  DriftLevel level_ = DriftLevel::None;
  std::uint32_t steady_count_ = 0;
};

// A plain single-threaded value; nothing allocates after construction.
class EchoPathDelayEstimator {
 public:
  EchoPathDelayEstimator(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                         std::size_t num_capture_channels);

  // Delay in samples at 16 kHz, or none while no candidate has enough votes.
  [[nodiscard]] std::optional<DelayEstimate> estimate_delay(const DownsampledRenderBuffer& render,
                                                            const Block& capture);
  // Soft: filters, histograms and repeat tracking restart. Hard: also the convergence.
  void reset(bool hard);

  [[nodiscard]] DriftLevel drift_level() const { return drift_.level(); }
  [[nodiscard]] const matched_filter::MatchedFilter& matched_filter() const { return filter_; }
  [[nodiscard]] const matched_filter_lag_aggregator::MatchedFilterLagAggregator& aggregator()
      const {
    return aggregator_;
  }

 private:
  std::size_t decimation_factor_;
  std::size_t subblock_size_;
  matched_filter::MatchedFilter filter_;
  alignment_mixer::AlignmentMixer capture_mixer_;
  decimator::Decimator capture_decimator_;
  matched_filter_lag_aggregator::MatchedFilterLagAggregator aggregator_;
  DriftDetector drift_;
  std::optional<DelayEstimate> previous_estimate_;
  std::uint32_t repeat_count_ = 0;
  std::array<float, kBlockSize> mixed_{};
  std::vector<float> decimated_;
};

}  // namespace tambrel_aec3::echo_path_delay_estimator
