// Residual echo: the linear echo divided by the ERLE, or the render power at the direct
// path scaled by the echo path gain, each plus the modelled reverb tail.
#include "tambrel_aec3/residual_echo_estimator.h"

#include <algorithm>

namespace tambrel_aec3::residual_echo_estimator {

ResidualEchoEstimator::ResidualEchoEstimator(const EchoCanceller3Config& config,
                                             std::size_t num_render_channels)
    : num_render_channels_(num_render_channels),
      echo_model_(config.echo_model),
      conservative_initial_phase_(config.filter.conservative_initial_phase),
      direct_echo_gain_(config.ep_strength.default_gain),
      reverb_tail_gain_(config.ep_strength.default_gain),
      onset_compensation_in_dominant_nearend_(
          config.ep_strength.onset_compensation_in_dominant_nearend) {
  render_noise_floor_.fill(echo_model_.min_noise_floor_power);
  render_noise_floor_hold_.fill(echo_model_.noise_floor_hold_blocks);
}

void ResidualEchoEstimator::render_power(const std::vector<PowerSpectrum>& slot,
                                         PowerSpectrum& out) const {
  if (num_render_channels_ == 1 || slot.size() == 1) {
    out = slot[0];
    return;
  }
  out = slot[0];
  const std::size_t channels = std::min(num_render_channels_, slot.size());
  for (std::size_t ch = 1; ch < channels; ++ch) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) out[k] += slot[ch][k];
  }
}

// A minimum tracker whose bins may rise by 10 % a block once held for the hold time.
void ResidualEchoEstimator::update_render_noise_floor(const PowerSpectrum& x2) {
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    if (x2[k] < render_noise_floor_[k]) {
      render_noise_floor_[k] = x2[k];
      render_noise_floor_hold_[k] = 0;
    } else if (render_noise_floor_hold_[k] >= echo_model_.noise_floor_hold_blocks) {
      render_noise_floor_[k] =
          std::max(render_noise_floor_[k] * 1.1f, echo_model_.min_noise_floor_power);
    } else {
      ++render_noise_floor_hold_[k];
    }
  }
}

void ResidualEchoEstimator::estimate(const aec_state::AecState& aec_state,
                                     const RenderBuffer& render_buffer,
                                     std::span<const PowerSpectrum> linear_echo_power,
                                     std::span<const PowerSpectrum> capture_power,
                                     bool dominant_nearend,
                                     std::span<PowerSpectrum> residual_echo_power,
                                     std::span<PowerSpectrum> unbounded_residual_echo_power) {
  render_power(render_buffer.spectrum(0), x2_);
  update_render_noise_floor(x2_);

  const auto copy_capture = [&] {
    const std::size_t n = std::min(residual_echo_power.size(), capture_power.size());
    for (std::size_t ch = 0; ch < n; ++ch) residual_echo_power[ch] = capture_power[ch];
    const std::size_t m = std::min(unbounded_residual_echo_power.size(), capture_power.size());
    for (std::size_t ch = 0; ch < m; ++ch) unbounded_residual_echo_power[ch] = capture_power[ch];
  };
  const auto add_reverb = [&] {
    for (auto* out : {&residual_echo_power, &unbounded_residual_echo_power}) {
      for (auto& r : *out) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) r[k] += reverb_power_[k];
      }
    }
  };

  if (aec_state.usable_linear_estimate()) {
    if (aec_state.saturated_echo()) {
      copy_capture();
    } else {
      const bool onset_compensated = onset_compensation_in_dominant_nearend_ || !dominant_nearend;
      const auto erle = aec_state.erle(onset_compensated);
      const auto erle_unbounded = aec_state.erle_unbounded();
      const std::size_t n =
          std::min({residual_echo_power.size(), linear_echo_power.size(), erle.size()});
      for (std::size_t ch = 0; ch < n; ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
          residual_echo_power[ch][k] = linear_echo_power[ch][k] / erle[ch][k];
        }
      }
      const std::size_t m = std::min(
          {unbounded_residual_echo_power.size(), linear_echo_power.size(), erle_unbounded.size()});
      for (std::size_t ch = 0; ch < m; ++ch) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
          unbounded_residual_echo_power[ch][k] = linear_echo_power[ch][k] / erle_unbounded[ch][k];
        }
      }
    }
    update_reverb(ReverbModel::Linear, aec_state, render_buffer, dominant_nearend);
    add_reverb();
  } else {
    const bool transparent = aec_state.transparent_mode_active();
    const float echo_path_gain = transparent ? transparent_direct_echo_gain_ : direct_echo_gain_;
    if (aec_state.saturated_echo()) {
      copy_capture();
    } else {
      // The echo generating power: the largest render power around the direct path.
      const std::int64_t d = aec_state.min_direct_path_filter_delay();
      const std::int64_t first = std::max<std::int64_t>(
          0, d - static_cast<std::int64_t>(echo_model_.render_window_before));
      const std::int64_t last = d + static_cast<std::int64_t>(echo_model_.render_window_after);
      x2_.fill(0.0f);
      for (std::int64_t i = first; i <= last; ++i) {
        render_power(render_buffer.spectrum(static_cast<std::ptrdiff_t>(i)), slot_power_);
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
          x2_[k] = std::max(x2_[k], slot_power_[k]);
        }
      }
      if (!aec_state.use_stationarity_properties()) {
        for (float& x : x2_) {
          if (x < echo_model_.noise_gate_power) {
            x = std::max(0.0f,
                         x - echo_model_.noise_gate_slope * (echo_model_.noise_gate_power - x));
          }
        }
      }
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        x2_[k] =
            std::max(0.0f, x2_[k] - echo_model_.stationary_noise_slope * render_noise_floor_[k]);
      }
      const float g2 = echo_path_gain * echo_path_gain;
      for (auto* out : {&residual_echo_power, &unbounded_residual_echo_power}) {
        for (auto& r : *out) {
          for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) r[k] = x2_[k] * g2;
        }
      }
    }
    if (echo_model_.reverb_in_nonlinear_mode && !transparent) {
      update_reverb(ReverbModel::Nonlinear, aec_state, render_buffer, dominant_nearend);
      add_reverb();
    }
  }

  if (aec_state.use_stationarity_properties()) {
    const bool converged = aec_state.strong_not_saturated_render_blocks() >
                           (conservative_initial_phase_ ? 374u : 199u);
    aec_state.echo_audibility().get_residual_echo_scaling(converged, scaling_);
    const std::size_t n =
        std::min(residual_echo_power.size(), unbounded_residual_echo_power.size());
    for (std::size_t ch = 0; ch < n; ++ch) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        residual_echo_power[ch][k] *= scaling_[k];
        unbounded_residual_echo_power[ch][k] *= scaling_[k];
      }
    }
  }
}

void ResidualEchoEstimator::update_reverb(ReverbModel model, const aec_state::AecState& aec_state,
                                          const RenderBuffer& render_buffer,
                                          bool dominant_nearend) {
  const std::int64_t d = model == ReverbModel::Linear
                             ? static_cast<std::int64_t>(aec_state.filter_length_blocks())
                             : aec_state.min_direct_path_filter_delay();
  render_power(render_buffer.spectrum(static_cast<std::ptrdiff_t>(d + 1)), slot_power_);
  const float decay = aec_state.reverb_decay(dominant_nearend);
  if (decay <= 0.0f) return;
  if (model == ReverbModel::Linear) {
    const PowerSpectrum& f = aec_state.reverb_frequency_response();
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      reverb_power_[k] = (reverb_power_[k] + slot_power_[k] * f[k]) * decay;
    }
  } else {
    const float g =
        aec_state.transparent_mode_active() ? transparent_reverb_tail_gain_ : reverb_tail_gain_;
    const float g2 = g * g;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      reverb_power_[k] = (reverb_power_[k] + slot_power_[k] * g2) * decay;
    }
  }
}

}  // namespace tambrel_aec3::residual_echo_estimator
