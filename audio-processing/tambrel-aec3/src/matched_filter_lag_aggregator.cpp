// Histogram voting over matched-filter lags.
#include "tambrel_aec3/matched_filter_lag_aggregator.h"

#include <algorithm>
#include <bit>

namespace tambrel_aec3::matched_filter_lag_aggregator {
namespace {

constexpr std::size_t kPenalisedSearchUpdates = 500;
constexpr std::size_t kWindow = 32;
constexpr float kWindowPenalty = 0.7f;

// The bin with the largest count; the later bin among equals.
std::size_t argmax_later(const std::vector<std::int32_t>& h, std::size_t from, std::size_t to) {
  std::size_t best = from;
  for (std::size_t i = from; i < to; ++i) {
    if (h[i] >= h[best]) best = i;
  }
  return best;
}

}  // namespace

MatchedFilterLagAggregator::MatchedFilterLagAggregator(const EchoCanceller3Config& config,
                                                       std::size_t max_lag)
    : headroom_(config.delay.headroom_samples / config.delay.decimation_factor),
      histogram_(max_lag + 1, 0),
      histogram_peak_(max_lag),
      threshold_initial_(config.delay.selection_threshold_initial),
      threshold_converged_(config.delay.selection_threshold_converged),
      track_onset_(config.delay.track_echo_onset),
      onset_histogram_(
          track_onset_ ? ((max_lag + 1) * config.delay.decimation_factor) / kBlockSize : 0, 0),
      bin_shift_(
          static_cast<std::size_t>(std::countr_zero(kBlockSize / config.delay.decimation_factor))) {
  onset_votes_.fill(-1);
}

void MatchedFilterLagAggregator::reset(bool hard) {
  std::fill(histogram_.begin(), histogram_.end(), 0);
  histogram_peak_ = histogram_.size() - 1;
  votes_.fill(0);
  vote_index_ = 0;
  std::fill(onset_histogram_.begin(), onset_histogram_.end(), 0);
  onset_votes_.fill(-1);
  onset_index_ = 0;
  onset_candidate_ = 0;
  if (hard) converged_once_ = false;
}

std::optional<DelayEstimate> MatchedFilterLagAggregator::aggregate(
    const std::optional<matched_filter::LagEstimate>& estimate) {
  if (!estimate) return std::nullopt;

  std::int32_t onset_count = 0;
  if (track_onset_ && !onset_histogram_.empty()) {
    const std::uint64_t above =
        estimate->onset_lag > headroom_ ? estimate->onset_lag - headroom_ : 0;
    const std::size_t v = std::min<std::size_t>(above >> bin_shift_, onset_histogram_.size() - 1);
    auto& slot = onset_votes_[onset_index_];
    if (slot != -1) --onset_histogram_[static_cast<std::size_t>(slot)];
    slot = static_cast<std::int32_t>(v);
    ++onset_histogram_[v];
    onset_index_ = (onset_index_ + 1) % onset_votes_.size();
    std::size_t candidate = 0;
    if (onset_updates_ < kPenalisedSearchUpdates) {
      ++onset_updates_;
      float weight = 1.0f;
      float best = -1.0f;
      for (std::size_t start = 0; start + kWindow <= onset_histogram_.size(); start += kWindow) {
        const std::size_t m = argmax_later(onset_histogram_, start, start + kWindow);
        const float weighted = weight * static_cast<float>(onset_histogram_[m]);
        if (weighted > best) {
          best = weighted;
          candidate = m;
        }
        weight *= kWindowPenalty;
      }
    } else {
      candidate = argmax_later(onset_histogram_, 0, onset_histogram_.size());
    }
    onset_candidate_ = static_cast<std::uint64_t>(candidate) << bin_shift_;
    onset_count = onset_histogram_[candidate];
  }

  auto& vote = votes_[vote_index_];
  const auto removed = static_cast<std::size_t>(vote);
  --histogram_[removed];
  const std::uint64_t above = estimate->lag > headroom_ ? estimate->lag - headroom_ : 0;
  vote = static_cast<std::int32_t>(std::min<std::uint64_t>(above, histogram_.size() - 1));
  const auto added = static_cast<std::size_t>(vote);
  ++histogram_[added];
  vote_index_ = (vote_index_ + 1) % votes_.size();
  // One bin lost a vote and one gained one: only a vote taken from the peak needs a new
  // search; otherwise the gaining bin is the only possible new peak.
  if (removed != added) {
    if (removed == histogram_peak_) {
      histogram_peak_ = argmax_later(histogram_, 0, histogram_.size());
    } else if (histogram_[added] > histogram_[histogram_peak_] ||
               (histogram_[added] == histogram_[histogram_peak_] && added > histogram_peak_)) {
      histogram_peak_ = added;
    }
  }
  peak_bin_ = static_cast<std::int32_t>(histogram_peak_);

  const std::int32_t count =
      track_onset_ ? onset_count : histogram_[static_cast<std::size_t>(peak_bin_)];
  if (count > threshold_converged_) converged_once_ = true;
  if (count > threshold_converged_ || (!converged_once_ && count > threshold_initial_)) {
    DelayEstimate d;
    d.delay = track_onset_ ? onset_candidate_ : static_cast<std::uint64_t>(peak_bin_);
    d.quality = converged_once_ ? DelayQuality::Refined : DelayQuality::Coarse;
    return d;
  }
  return std::nullopt;
}

}  // namespace tambrel_aec3::matched_filter_lag_aggregator
