// The refined and coarse adaptation gains.
#include "tambrel_aec3/filter_update_gain.h"

#include <algorithm>

namespace tambrel_aec3::filter_update_gain {
namespace {

constexpr float kInitialFilterError = 10000.0f;
constexpr std::uint64_t kNarrowCount = 5;

float scale_of(std::size_t duration) {
  return duration > 0 ? 1.0f / static_cast<float>(duration) : 0.0f;
}

float blend(float f, float a, float b) { return f * a + (1.0f - f) * b; }

}  // namespace

void apply_narrow_band_masking(
    const std::array<std::uint64_t, kFftLengthBy2Plus1 - 2>& counters,
    std::span<float, kFftLengthBy2Plus1> mu) {
  if (counters[0] > kNarrowCount) mu[0] = mu[1] = 0.0f;
  for (std::size_t k = 2; k < 63; ++k) {
    if (counters[k - 1] > kNarrowCount) {
      for (std::size_t j = k - 2; j <= k + 2; ++j) mu[j] = 0.0f;
    }
  }
  if (counters[62] > kNarrowCount) mu[63] = mu[64] = 0.0f;
}

RefinedFilterUpdateGain::RefinedFilterUpdateGain(const config::RefinedFilterSettings& initial,
                                                 std::size_t config_change_duration_blocks)
    : current_(initial),
      target_(initial),
      previous_target_(initial),
      transition_blocks_(static_cast<std::int32_t>(config_change_duration_blocks)),
      transition_scale_(scale_of(config_change_duration_blocks)) {
  filter_error_.fill(kInitialFilterError);
}

void RefinedFilterUpdateGain::update_settings() {
  if (transition_left_ <= 0) return;
  if (--transition_left_ == 0) {
    current_ = previous_target_ = target_;
    return;
  }
  const float f = static_cast<float>(transition_left_) * transition_scale_;
  current_.leak_converged = blend(f, previous_target_.leak_converged, target_.leak_converged);
  current_.leak_diverged = blend(f, previous_target_.leak_diverged, target_.leak_diverged);
  current_.error_floor = blend(f, previous_target_.error_floor, target_.error_floor);
  current_.error_ceiling = blend(f, previous_target_.error_ceiling, target_.error_ceiling);
  current_.noise_gate = blend(f, previous_target_.noise_gate, target_.noise_gate);
}

void RefinedFilterUpdateGain::set_config(const config::RefinedFilterSettings& settings,
                                         bool immediate_effect) {
  if (immediate_effect) {
    current_ = target_ = previous_target_ = settings;
    transition_left_ = 0;
  } else {
    previous_target_ = current_;
    target_ = settings;
    transition_left_ = transition_blocks_;
  }
}

void RefinedFilterUpdateGain::handle_echo_path_change(const EchoPathChange& change) {
  if (change.delay_change == DelayAdjustment::None) return;
  filter_error_.fill(kInitialFilterError);
  if (!change.gain_change) {
    excited_blocks_ = 1000;
    calls_ = 0;
  }
}

void RefinedFilterUpdateGain::compute(const RefinedGainInputs& in, FftData& G) {
  ++calls_;
  update_settings();
  if (in.analyzer->poor_signal_excitation()) excited_blocks_ = 0;
  ++excited_blocks_;

  const SubtractorOutput& out = *in.output;
  if (calls_ <= in.partitions || in.saturated || excited_blocks_ < in.partitions) {
    G.re.fill(0.0f);
    G.im.fill(0.0f);
  } else {
    std::array<float, kFftLengthBy2Plus1> mu{};
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      if (in.x2[k] >= current_.noise_gate) {
        mu[k] = filter_error_[k] /
                (0.5f * filter_error_[k] * in.x2[k] +
                 static_cast<float>(in.partitions) * out.E2_refined[k]);
      }
    }
    apply_narrow_band_masking(in.analyzer->narrow_band_counters(), mu);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      filter_error_[k] -= 0.5f * mu[k] * in.x2[k] * filter_error_[k];
      G.re[k] = mu[k] * out.E_refined.re[k];
      G.im[k] = mu[k] * out.E_refined.im[k];
    }
  }

  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    const float leak = out.E2_refined[k] <= out.E2_coarse[k] || in.disallow_leakage_diverged
                           ? current_.leak_converged
                           : current_.leak_diverged;
    filter_error_[k] += leak * in.erl[k];
    filter_error_[k] = std::clamp(filter_error_[k], current_.error_floor, current_.error_ceiling);
  }
}

CoarseFilterUpdateGain::CoarseFilterUpdateGain(const config::CoarseFilterSettings& initial,
                                               std::size_t config_change_duration_blocks)
    : current_(initial),
      target_(initial),
      previous_target_(initial),
      transition_blocks_(static_cast<std::int32_t>(config_change_duration_blocks)),
      transition_scale_(scale_of(config_change_duration_blocks)) {}

void CoarseFilterUpdateGain::update_settings() {
  if (transition_left_ <= 0) return;
  if (--transition_left_ == 0) {
    current_ = previous_target_ = target_;
    return;
  }
  const float f = static_cast<float>(transition_left_) * transition_scale_;
  current_.step = blend(f, previous_target_.step, target_.step);
  current_.noise_gate = blend(f, previous_target_.noise_gate, target_.noise_gate);
}

void CoarseFilterUpdateGain::set_config(const config::CoarseFilterSettings& settings,
                                        bool immediate_effect) {
  if (immediate_effect) {
    current_ = target_ = previous_target_ = settings;
    transition_left_ = 0;
  } else {
    previous_target_ = current_;
    target_ = settings;
    transition_left_ = transition_blocks_;
  }
}

void CoarseFilterUpdateGain::handle_echo_path_change() {
  excited_blocks_ = 0;
  calls_ = 0;
}

void CoarseFilterUpdateGain::compute(std::span<const float, kFftLengthBy2Plus1> x2,
                                     const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                                     const FftData& E, std::size_t partitions, bool saturated,
                                     FftData& G) {
  ++calls_;
  update_settings();
  if (analyzer.poor_signal_excitation()) excited_blocks_ = 0;
  ++excited_blocks_;
  if (calls_ <= partitions || saturated || excited_blocks_ < partitions) {
    G.re.fill(0.0f);
    G.im.fill(0.0f);
    return;
  }
  std::array<float, kFftLengthBy2Plus1> mu{};
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    if (x2[k] > current_.noise_gate) mu[k] = current_.step / x2[k];
  }
  apply_narrow_band_masking(analyzer.narrow_band_counters(), mu);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    G.re[k] = mu[k] * E.re[k];
    G.im[k] = mu[k] * E.im[k];
  }
}

}  // namespace tambrel_aec3::filter_update_gain
