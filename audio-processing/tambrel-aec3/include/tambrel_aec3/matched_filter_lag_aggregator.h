// MatchedFilterLagAggregator: turns per-block lag estimates into a stable delay through
// vote histograms over the last 250 blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/matched_filter.h"

namespace tambrel_aec3::matched_filter_lag_aggregator {

// A plain single-threaded value; nothing allocates after construction.
class MatchedFilterLagAggregator {
 public:
  // `max_lag` = filter length + filters × spacing, in decimated samples.
  MatchedFilterLagAggregator(const EchoCanceller3Config& config, std::size_t max_lag);

  // Votes with the estimate and returns a delay (decimated samples) once a candidate
  // has enough votes.
  [[nodiscard]] std::optional<DelayEstimate> aggregate(
      const std::optional<matched_filter::LagEstimate>& estimate);
  // Histograms and vote rings emptied; with `hard` also the convergence flag.
  void reset(bool hard);

  [[nodiscard]] std::int32_t peak_bin() const { return peak_bin_; }
  [[nodiscard]] bool converged_once() const { return converged_once_; }
  [[nodiscard]] const std::vector<std::int32_t>& histogram() const { return histogram_; }
  [[nodiscard]] std::size_t headroom() const { return headroom_; }

 private:
  std::size_t headroom_;
  std::vector<std::int32_t> histogram_;
  std::array<std::int32_t, 250> votes_{};
  std::size_t vote_index_ = 0;
  std::int32_t peak_bin_ = -1;
  // The histogram's bin with the largest count (the later among equals), kept up to date
  // with every vote.
  std::size_t histogram_peak_;
  bool converged_once_ = false;
  std::int32_t threshold_initial_;
  std::int32_t threshold_converged_;
  bool track_onset_;
  std::vector<std::int32_t> onset_histogram_;
  std::array<std::int32_t, 250> onset_votes_{};
  std::size_t onset_index_ = 0;
  std::size_t bin_shift_;
  std::uint64_t onset_candidate_ = 0;
  std::size_t onset_updates_ = 0;
};

}  // namespace tambrel_aec3::matched_filter_lag_aggregator
