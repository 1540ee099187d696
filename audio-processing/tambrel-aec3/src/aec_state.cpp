// The echo path state: delay, linear estimate usability, saturation, transparency.
#include "tambrel_aec3/aec_state.h"

#include <algorithm>
#include <cmath>

namespace tambrel_aec3::aec_state {
namespace {

constexpr std::uint64_t kStartupPhaseBlocks = 500;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

void update_probabilistic(ProbabilisticTransparency& t, bool active_render,
                          bool any_coarse_converged) {
  if (!active_render) return;
  const float p = t.transparent_probability;
  const float prior = (1.0f - p) * 0.000001f + p * 0.999999f;
  const float likelihood_transparent = any_coarse_converged ? 0.001f : 0.999f;
  const float likelihood_normal = any_coarse_converged ? 0.01f : 0.99f;
  const float num = prior * likelihood_transparent;
  t.transparent_probability = num / (num + (1.0f - prior) * likelihood_normal);
  if (t.transparent_probability > 0.95f) {
    t.active = true;
  } else if (t.transparent_probability < 0.5f) {
    t.active = false;
  }
}

void update_counting(CountingTransparency& t, bool active_render, bool capture_saturated,
                     std::int32_t min_filter_delay_blocks, bool any_filter_consistent,
                     bool any_filter_converged, bool all_filters_diverged) {
  ++t.capture_blocks;
  if (active_render && !capture_saturated) ++t.strong_render_blocks;
  if (any_filter_consistent && min_filter_delay_blocks <= 4) {
    t.consistent_filter_seen = true;
    t.active_blocks_since_consistent_filter = 0;
  } else if (active_render) {
    ++t.active_blocks_since_consistent_filter;
  }
  const bool consistent_recently = t.consistent_filter_seen
                                       ? t.active_blocks_since_consistent_filter <= 7500
                                       : t.capture_blocks <= 1250;
  if (any_filter_converged) {
    t.recent_convergence = true;
    t.active_non_converged_run = 0;
    t.non_converged_run = 0;
    ++t.converged_blocks;
  } else {
    if (++t.non_converged_run > 5000) t.converged_blocks = 0;
    if (active_render && ++t.active_non_converged_run > 15000) t.recent_convergence = false;
  }
  if (all_filters_diverged) {
    if (++t.diverged_run >= 60) t.non_converged_run = 10000;
  } else {
    t.diverged_run = 0;
  }
  if (t.active_non_converged_run > 15000) t.finite_erl_seen = false;
  if (t.converged_blocks > 50) t.finite_erl_seen = true;
  if (t.finite_erl_seen) {
    t.active = false;
  } else if (consistent_recently && t.recent_convergence) {
    t.active = false;
  } else {
    t.active = t.strong_render_blocks > 1500;
  }
}

}  // namespace

AecState::AecState(const EchoCanceller3Config& config, std::size_t num_capture_channels)
    : num_capture_channels_(num_capture_channels),
      filters_converged_(std::make_unique<bool[]>(num_capture_channels)),
      filter_delays_blocks_(
          num_capture_channels,
          static_cast<std::int32_t>(config.delay.headroom_samples / kBlockSize)),
      delay_headroom_blocks_(static_cast<std::int32_t>(config.delay.headroom_samples / kBlockSize)),
      min_filter_delay_blocks_(delay_headroom_blocks_),
      usable_linear_filter_estimates_(std::make_unique<bool[]>(num_capture_channels)),
      use_linear_filter_(config.filter.use_linear_filter),
      erle_estimator_(kStartupPhaseBlocks, config, num_capture_channels),
      filter_analyzer_(config, num_capture_channels),
      reverb_model_estimator_(config, num_capture_channels),
      echo_audibility_(config),
      initial_state_seconds_(config.filter.initial_state_seconds),
      conservative_initial_phase_(config.filter.conservative_initial_phase),
      erl_estimator_(kStartupPhaseBlocks),
      use_stationarity_properties_(config.echo_audibility.use_stationarity_properties),
      echo_can_saturate_(config.ep_strength.echo_can_saturate),
      active_render_energy_(config.render_levels.active_render_level *
                            config.render_levels.active_render_level * 64.0f) {
  if (!config.ep_strength.bounded_erl) {
    if (config.use_probabilistic_transparency_detector) {
      transparency_.emplace(ProbabilisticTransparency{});
    } else {
      CountingTransparency counting;
      counting.linear_and_stable_echo_path =
          config.echo_removal_control.linear_and_stable_echo_path;
      transparency_.emplace(counting);
    }
  }
}

bool AecState::transparent_mode_active() const {
  if (!transparency_) return false;
  return std::visit([](const auto& t) { return t.active; }, *transparency_);
}

void AecState::handle_echo_path_change(const EchoPathChange& change) {
  if (change.delay_change != DelayAdjustment::None) {
    filter_analyzer_.reset();
    capture_saturated_ = false;
    strong_not_saturated_render_blocks_ = 0;
    initial_state_ = true;
    initial_phase_strong_blocks_ = 0;
    if (transparency_) {
      std::visit(Overloaded{[](ProbabilisticTransparency& t) {
                              t.active = false;
                              t.transparent_probability = 0.2f;
                            },
                            [](CountingTransparency& t) {
                              t.non_converged_run = 10000;
                              t.diverged_run = 0;
                              t.strong_render_blocks = 0;
                              if (t.linear_and_stable_echo_path) t.recent_convergence = false;
                            }},
                 *transparency_);
    }
    erle_estimator_.reset(true);
    erl_estimator_.reset();
    std::fill_n(usable_linear_filter_estimates_.get(), num_capture_channels_, false);
    usable_linear_estimate_ = false;
    filter_update_blocks_since_reset_ = 0;
  } else if (change.gain_change) {
    erle_estimator_.reset(false);
  }
  std::fill_n(filters_converged_.get(), num_capture_channels_, false);
}

void AecState::update_transparency(bool active_render, bool any_filter_consistent,
                                   bool any_filter_converged, bool any_coarse_converged,
                                   bool all_filters_diverged) {
  if (!transparency_) return;
  std::visit(Overloaded{[&](ProbabilisticTransparency& t) {
                          update_probabilistic(t, active_render, any_coarse_converged);
                        },
                        [&](CountingTransparency& t) {
                          update_counting(t, active_render, capture_saturated_,
                                          min_filter_delay_blocks_, any_filter_consistent,
                                          any_filter_converged, all_filters_diverged);
                        }},
             *transparency_);
}

void AecState::update(const std::optional<DelayEstimate>& external_delay,
                      std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
                      std::span<const std::vector<float>> filter_impulse_responses,
                      const RenderBuffer& render_buffer, std::span<const PowerSpectrum> e2,
                      std::span<const PowerSpectrum> y2,
                      std::span<const SubtractorOutput> subtractor_outputs) {
  const std::span<const bool> converged(filters_converged_.get(), num_capture_channels_);

  // 1. The subtractor outputs.
  bool any_filter_converged = false;
  bool any_coarse_converged = false;
  bool all_filters_diverged = true;
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    const SubtractorOutput& o = subtractor_outputs[ch];
    const float y2_energy = o.y2;
    filters_converged_[ch] =
        y2_energy > 160000.0f &&
        (o.e2_refined < 0.5f * y2_energy || o.e2_coarse < 0.05f * y2_energy);
    const bool coarse_converged = o.e2_coarse < 0.3f * y2_energy && y2_energy > 25600.0f;
    const bool diverged =
        std::min(o.e2_refined, o.e2_coarse) > 1.5f * y2_energy && y2_energy > 57600.0f;
    any_filter_converged = any_filter_converged || filters_converged_[ch];
    any_coarse_converged = any_coarse_converged || coarse_converged;
    all_filters_diverged = all_filters_diverged && diverged;
  }

  // 2. The filter analysis.
  const filter_analyzer::FilterAnalysis analysis =
      filter_analyzer_.update(filter_impulse_responses, render_buffer);

  // 3. The filter delays.
  if (use_linear_filter_) {
    if (external_delay && (!external_delay_ || external_delay_->delay != external_delay->delay)) {
      external_delay_ = external_delay;
    }
    if (strong_not_saturated_render_blocks_ < 500 && external_delay_) {
      std::fill(filter_delays_blocks_.begin(), filter_delays_blocks_.end(),
                delay_headroom_blocks_);
    } else {
      const auto delays = filter_analyzer_.filter_delays_blocks();
      std::copy_n(delays.begin(), std::min(delays.size(), filter_delays_blocks_.size()),
                  filter_delays_blocks_.begin());
    }
    min_filter_delay_blocks_ =
        filter_delays_blocks_.empty()
            ? delay_headroom_blocks_
            : *std::min_element(filter_delays_blocks_.begin(), filter_delays_blocks_.end());
  }

  // 4. Render activity at the direct-path delay.
  const Block& x = render_buffer.block(-static_cast<std::ptrdiff_t>(min_filter_delay_blocks_));
  bool active_render = false;
  float x_max_abs = 0.0f;
  for (std::size_t rc = 0; rc < x.num_channels(); ++rc) {
    float energy = 0.0f;
    for (const float v : x.view(0, rc)) {
      energy += v * v;
      x_max_abs = std::max(x_max_abs, std::fabs(v));
    }
    active_render = active_render || energy > active_render_energy_;
  }
  if (active_render && !capture_saturated_) ++strong_not_saturated_render_blocks_;

  // 5. Reverberant render power.
  const auto& at_delay_spectra =
      render_buffer.spectrum(static_cast<std::ptrdiff_t>(min_filter_delay_blocks_));
  const auto& past_spectra =
      render_buffer.spectrum(static_cast<std::ptrdiff_t>(min_filter_delay_blocks_) + 1);
  PowerSpectrum at_delay{};
  PowerSpectrum past{};
  if (at_delay_spectra.size() == 1) {
    at_delay = at_delay_spectra[0];
    past = past_spectra[0];
  } else {
    const float scale = 1.0f / static_cast<float>(at_delay_spectra.size());
    for (std::size_t rc = 0; rc < at_delay_spectra.size(); ++rc) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        at_delay[k] += at_delay_spectra[rc][k] * scale;
        past[k] += past_spectra[rc][k] * scale;
      }
    }
  }
  const float decay = reverb_model_estimator_.reverb_decay(false);
  if (decay > 0.0f) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      render_reverb_[k] = (render_reverb_[k] + past[k]) * decay;
    }
  }
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    x2_reverb_[k] = at_delay[k] + render_reverb_[k];
  }

  // 6. Echo audibility.
  if (use_stationarity_properties_) {
    echo_audibility_.update(render_buffer, render_reverb_, min_filter_delay_blocks_,
                            external_delay_.has_value());
  }

  // 7-9. ERLE and ERL.
  if (transition_triggered_) erle_estimator_.reset(false);
  erle_estimator_.update(render_buffer, filter_frequency_responses, x2_reverb_, y2, e2,
                         converged);
  erl_estimator_.update(converged, at_delay_spectra, y2);

  // 10. Echo saturation.
  if (echo_can_saturate_) {
    echo_saturated_ = false;
    if (capture_saturated_) {
      if (usable_linear_estimate_ && use_linear_filter_) {
        for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
          echo_saturated_ = echo_saturated_ ||
                            subtractor_outputs[ch].s_refined_max_abs > 20000.0f ||
                            subtractor_outputs[ch].s_coarse_max_abs > 20000.0f;
        }
      } else {
        echo_saturated_ = x_max_abs * analysis.max_echo_path_gain * 10.0f > 32000.0f;
      }
    }
  }

  // 11. Initial phase.
  if (active_render && !capture_saturated_) ++initial_phase_strong_blocks_;
  const bool previous_initial_state = initial_state_;
  initial_state_ = conservative_initial_phase_
                       ? initial_phase_strong_blocks_ < 1250
                       : initial_state_seconds_ * static_cast<float>(kNumBlocksPerSecond) >
                             static_cast<float>(initial_phase_strong_blocks_);
  transition_triggered_ = previous_initial_state && !initial_state_;

  // 12. Transparent mode.
  update_transparency(active_render, analysis.any_filter_consistent, any_filter_converged,
                      any_coarse_converged, all_filters_diverged);
  const bool transparent = transparent_mode_active();

  // 13. Linear filter quality.
  if (active_render && !capture_saturated_) {
    ++filter_update_blocks_since_reset_;
    ++filter_update_blocks_since_start_;
  }
  convergence_seen_ = convergence_seen_ || any_filter_converged;
  usable_linear_estimate_ = filter_update_blocks_since_start_ > 100 &&
                            filter_update_blocks_since_reset_ > 50 &&
                            (external_delay.has_value() || convergence_seen_) && !transparent;
  if (use_linear_filter_) {
    std::fill_n(usable_linear_filter_estimates_.get(), num_capture_channels_,
                usable_linear_estimate_);
  }

  // 14. Stationary render.
  bool stationary_block = false;
  if (use_stationarity_properties_) {
    std::size_t count = 0;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      if (echo_audibility_.stationarity().is_band_stationary(k)) ++count;
    }
    stationary_block = static_cast<float>(count) * (1.0f / 65.0f) > 0.75f;
  }

  // 15. Reverb model.
  reverb_model_estimator_.update(
      filter_analyzer_.adjusted_filters(), filter_frequency_responses,
      erle_estimator_.linear_filter_qualities(), filter_delays_blocks_,
      std::span<const bool>(usable_linear_filter_estimates_.get(), num_capture_channels_),
      stationary_block);
}

}  // namespace tambrel_aec3::aec_state
