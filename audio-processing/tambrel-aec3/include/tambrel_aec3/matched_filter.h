// MatchedFilter: a bank of overlapping adaptive filters over the decimated render
// history that finds the lag at which render best predicts capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::matched_filter {

// Lags in decimated samples.
struct LagEstimate {
  std::uint64_t lag = 0;
  std::uint64_t onset_lag = 0;
  bool operator==(const LagEstimate&) const = default;
};

// Index of the tap with the largest square (even and odd taps compared separately, the
// last tap last; ties keep the earlier winner).
[[nodiscard]] std::size_t max_square_peak_index(std::span<const float> h);

// Filter n covers lags n × spacing .. n × spacing + length − 1. A plain single-threaded
// value; nothing allocates after construction. Scalar and vector4 agree up to the order
// of summation.
class MatchedFilter {
 public:
  MatchedFilter(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config);

  // Adapts every filter over one decimated capture sub-block and records the best
  // reliable lag of this call (or none).
  void update(const DownsampledRenderBuffer& render, std::span<const float> capture,
              bool converged);
  // Coefficients to 0 and the lag estimate cleared; with `full` also the partial errors
  // and the onset update count.
  void reset(bool full);

  [[nodiscard]] const std::optional<LagEstimate>& lag_estimate() const { return lag_estimate_; }
  [[nodiscard]] std::size_t filter_length() const { return filter_length_; }
  [[nodiscard]] std::size_t filter_spacing() const { return filter_spacing_; }
  [[nodiscard]] std::size_t num_filters() const { return filters_.size(); }
  [[nodiscard]] std::span<const float> filter(std::size_t n) const { return filters_[n]; }

 private:
  struct CoreResult {
    bool adapted = false;
    float error_energy = 0.0f;
  };
  // The scalar form's core of one filter over the capture sub-block.
  CoreResult run_core(std::span<float> h, const DownsampledRenderBuffer& render, std::size_t start,
                      std::span<const float> capture, float step, float energy_threshold,
                      bool onset);
  // The vector form's core for every filter at once (`onset_filter` tracks the onset, or
  // −1), each window summed whole; results go to core_results_.
  void run_cores_interleaved(const DownsampledRenderBuffer& render,
                             std::span<const float> capture, float step, float energy_threshold,
                             std::int32_t onset_filter);
  // Energy windows per filter: lane sums at every fourth offset covering the sub-block.
  [[nodiscard]] std::size_t energy_starts_per_filter() const { return (subblock_size_ + 6) / 4; }
  // Render samples one filter reads in one call: its energy windows cover its windows.
  [[nodiscard]] std::size_t filter_span() const {
    return 4 * energy_starts_per_filter() + filter_length_;
  }

  tambrel_simd::SimdBackend backend_;
  // The vector form's passes load and multiply eight taps at a time (same bits).
  bool wide_;
  std::size_t subblock_size_;
  std::size_t filter_length_;
  std::size_t filter_spacing_;
  std::vector<std::vector<float>> filters_;
  bool track_onset_;
  std::vector<std::vector<float>> partial_error_;
  std::vector<float> block_partial_error_;
  // Per filter: core result and window start (scalar form).
  std::vector<CoreResult> core_results_;
  std::vector<std::size_t> positions_;
  // The vector form's working storage: per filter the start of its render range and a
  // linear copy of a range that crosses the ring end, the window energies' lane sums,
  // and per filter of a pass (in pass order) its index, taps, output window, step and
  // output.
  std::vector<const float*> bases_;
  std::vector<float> wrapped_;
  std::vector<const float*> energy_windows_;
  std::vector<float> energy_lane_sums_;
  std::vector<std::size_t> pass_filters_;
  std::vector<float*> pass_taps_;
  std::vector<const float*> pass_windows_;
  std::vector<float> pass_alpha_;
  std::vector<float> pass_dots_;
  std::vector<float> dots_;  // per filter, the current sample's output
  std::vector<std::size_t> active_filters_;
  std::vector<std::uint8_t> adapts_;  // per filter and sample of the call
  // Per filter, the peak index of its taps, stale after a change of the taps.
  std::vector<std::size_t> peaks_;
  std::vector<std::uint8_t> peak_stale_;
  float excitation_level_;
  float step_initial_;
  float step_converged_;
  float lag_error_ratio_;
  std::optional<LagEstimate> lag_estimate_;
  std::optional<std::uint64_t> best_lag_;
  std::int32_t last_best_filter_ = -1;
  std::int32_t onset_update_count_ = 0;
};

}  // namespace tambrel_aec3::matched_filter
