// AecState: the echo canceller's running picture of the echo path: direct-path delay,
// usability of the linear estimate, echo saturation, transparent mode, ERL and ERLE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/echo_audibility.h"
#include "tambrel_aec3/erl_estimator.h"
#include "tambrel_aec3/erle_estimator.h"
#include "tambrel_aec3/filter_analyzer.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/reverb_model_estimator.h"
#include "tambrel_aec3/subtractor_output.h"

namespace tambrel_aec3::aec_state {

// Decides transparent mode from the coarse filter's convergence as a two-state model.
struct ProbabilisticTransparency {
  float transparent_probability = 0.2f;
  bool active = false;
};

// Decides transparent mode from runs of converged, diverged and consistent blocks.
struct CountingTransparency {
  std::uint64_t capture_blocks = 0;
  std::uint64_t active_blocks_since_consistent_filter = 10000;
  std::uint64_t non_converged_run = 10000;
  std::uint64_t diverged_run = 0;
  std::uint64_t active_non_converged_run = 0;
  std::uint64_t converged_blocks = 0;
  std::uint64_t strong_render_blocks = 0;
  bool linear_and_stable_echo_path = false;
  bool active = false;
  bool consistent_filter_seen = false;
  bool finite_erl_seen = false;
  bool recent_convergence = false;
};

using TransparencyDetector = std::variant<ProbabilisticTransparency, CountingTransparency>;

// Single-threaded, owned by the echo remover and driven once per block in this order:
// set_capture_saturation, handle_echo_path_change (when reported), update. All storage is
// allocated at construction; update and handle_echo_path_change allocate nothing.
class AecState {
 public:
  AecState(const EchoCanceller3Config& config, std::size_t num_capture_channels);

  void handle_echo_path_change(const EchoPathChange& change);
  void set_capture_saturation(bool saturated) { capture_saturated_ = saturated; }
  // Once per block after the subtractor. Per capture channel: the refined filter's
  // frequency response (one spectrum per partition) and impulse response, the output
  // power e2 and capture power y2, and the subtractor output.
  void update(const std::optional<DelayEstimate>& external_delay,
              std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
              std::span<const std::vector<float>> filter_impulse_responses,
              const RenderBuffer& render_buffer, std::span<const PowerSpectrum> e2,
              std::span<const PowerSpectrum> y2,
              std::span<const SubtractorOutput> subtractor_outputs);

  [[nodiscard]] bool usable_linear_estimate() const {
    return usable_linear_estimate_ && use_linear_filter_;
  }
  [[nodiscard]] bool saturated_echo() const { return echo_saturated_; }
  [[nodiscard]] bool saturated_capture() const { return capture_saturated_; }
  [[nodiscard]] bool transparent_mode_active() const;
  [[nodiscard]] std::int32_t min_direct_path_filter_delay() const {
    return min_filter_delay_blocks_;
  }
  // The initial phase ended in the last update.
  [[nodiscard]] bool transition_triggered() const { return transition_triggered_; }
  [[nodiscard]] bool initial_state() const { return initial_state_; }
  // Per capture channel.
  [[nodiscard]] std::span<const PowerSpectrum> erle(bool onset_compensated) const {
    return erle_estimator_.erle(onset_compensated);
  }
  [[nodiscard]] std::span<const PowerSpectrum> erle_unbounded() const {
    return erle_estimator_.erle_unbounded();
  }
  [[nodiscard]] float fullband_erle_log2() const { return erle_estimator_.fullband_erle_log2(); }
  [[nodiscard]] std::span<const std::optional<float>> linear_filter_qualities() const {
    return erle_estimator_.linear_filter_qualities();
  }
  [[nodiscard]] float erl_time_domain() const { return erl_estimator_.erl_time_domain(); }
  [[nodiscard]] std::uint64_t strong_not_saturated_render_blocks() const {
    return strong_not_saturated_render_blocks_;
  }
  [[nodiscard]] bool use_stationarity_properties() const { return use_stationarity_properties_; }
  // The reverb decay per block (the mild value while the near end dominates).
  [[nodiscard]] float reverb_decay(bool mild) const {
    return reverb_model_estimator_.reverb_decay(mild);
  }
  [[nodiscard]] const PowerSpectrum& reverb_frequency_response() const {
    return reverb_model_estimator_.tail_frequency_response();
  }
  // The refined filter length in blocks that the filter analyzer last saw (channel 0).
  [[nodiscard]] std::size_t filter_length_blocks() const {
    return filter_analyzer_.filter_length_blocks(0);
  }
  [[nodiscard]] std::span<const bool> filters_converged() const {
    return {filters_converged_.get(), num_capture_channels_};
  }
  [[nodiscard]] std::span<const std::int32_t> filter_delays_blocks() const {
    return filter_delays_blocks_;
  }

  [[nodiscard]] const echo_audibility::EchoAudibility& echo_audibility() const {
    return echo_audibility_;
  }
  [[nodiscard]] const reverb_model::ReverbModelEstimator& reverb_model_estimator() const {
    return reverb_model_estimator_;
  }
  [[nodiscard]] const filter_analyzer::FilterAnalyzer& filter_analyzer() const {
    return filter_analyzer_;
  }
  [[nodiscard]] const erle_estimator::ErleEstimator& erle_estimator() const {
    return erle_estimator_;
  }
  [[nodiscard]] const std::optional<TransparencyDetector>& transparency() const {
    return transparency_;
  }

 private:
  void update_transparency(bool active_render, bool any_filter_consistent,
                           bool any_filter_converged, bool any_coarse_converged,
                           bool all_filters_diverged);

  std::size_t num_capture_channels_;
  std::unique_ptr<bool[]> filters_converged_;
  std::vector<std::int32_t> filter_delays_blocks_;
  std::optional<DelayEstimate> external_delay_;
  std::int32_t delay_headroom_blocks_;
  std::int32_t min_filter_delay_blocks_;
  std::unique_ptr<bool[]> usable_linear_filter_estimates_;
  std::uint64_t filter_update_blocks_since_reset_ = 0;
  std::uint64_t filter_update_blocks_since_start_ = 0;
  bool use_linear_filter_;
  bool usable_linear_estimate_ = false;
  bool convergence_seen_ = false;
  erle_estimator::ErleEstimator erle_estimator_;
  filter_analyzer::FilterAnalyzer filter_analyzer_;
  reverb_model::ReverbModelEstimator reverb_model_estimator_;
  echo_audibility::EchoAudibility echo_audibility_;
  std::uint64_t initial_phase_strong_blocks_ = 0;
  float initial_state_seconds_;
  bool conservative_initial_phase_;
  bool transition_triggered_ = false;
  bool initial_state_ = true;
  std::optional<TransparencyDetector> transparency_;
  erl_estimator::ErlEstimator erl_estimator_;
  std::uint64_t strong_not_saturated_render_blocks_ = 0;
  PowerSpectrum render_reverb_{};
  bool echo_saturated_ = false;
  bool capture_saturated_ = false;
  bool use_stationarity_properties_;
  bool echo_can_saturate_;
  float active_render_energy_;
  PowerSpectrum x2_reverb_{};
};

}  // namespace tambrel_aec3::aec_state
