// The echo remover: one capture block through the linear stage, the residual echo
// estimate and the suppressor.
#include "tambrel_aec3/echo_remover.h"

#include <algorithm>

#include "tambrel_aec3/echo_remover_impl.h"

namespace tambrel_aec3::echo_remover {

namespace {
// 30² and 60² per sample over 64 samples.
constexpr float kMinCaptureEnergyForCoarse = 57600.0f;
constexpr float kMinEchoEnergyForCoarse = 230400.0f;
constexpr std::size_t kCrossFadeSamples = 30;
}  // namespace

EchoRemoverImpl::EchoRemoverImpl(tambrel_simd::SimdBackend backend,
                                 const EchoCanceller3Config& config, std::size_t sample_rate,
                                 std::size_t num_render_channels, std::size_t num_capture_channels)
    : backend_(backend),
      fft_(backend),
      render_signal_analyzer_(config),
      aec_state_(config, num_capture_channels),
      subtractor_(backend, config, num_render_channels, num_capture_channels),
      suppression_gain_(backend, config, sample_rate, num_capture_channels),
      comfort_noise_generator_(backend, config, num_capture_channels),
      suppression_filter_(backend, sample_rate, num_capture_channels),
      previous_output_(num_capture_channels, std::array<float, kBlockSize>{}),
      previous_capture_(num_capture_channels, std::array<float, kBlockSize>{}),
      residual_echo_estimator_(config, num_render_channels),
      num_capture_channels_(num_capture_channels),
      has_clock_drift_(config.echo_removal_control.has_clock_drift),
      coarse_output_selection_enabled_(config.filter.use_coarse_output),
      subtractor_outputs_(num_capture_channels),
      selected_output_(num_capture_channels, std::array<float, kBlockSize>{}),
      capture_spectrum_(num_capture_channels),
      output_spectrum_(num_capture_channels),
      linear_echo_power_(num_capture_channels, PowerSpectrum{}),
      capture_power_(num_capture_channels, PowerSpectrum{}),
      output_power_(num_capture_channels, PowerSpectrum{}),
      residual_echo_power_(num_capture_channels, PowerSpectrum{}),
      unbounded_residual_echo_power_(num_capture_channels, PowerSpectrum{}),
      comfort_noise_(num_capture_channels),
      high_band_comfort_noise_(num_capture_channels) {}

bool EchoRemoverImpl::choose_refined() const {
  if (!coarse_output_selection_enabled_) return true;
  for (const SubtractorOutput& o : subtractor_outputs_) {
    const bool prefer_coarse =
        (o.e2_coarse < 0.9f * o.e2_refined && o.y2 > kMinCaptureEnergyForCoarse &&
         (o.s2_refined > kMinEchoEnergyForCoarse || o.s2_coarse > kMinEchoEnergyForCoarse)) ||
        (o.e2_coarse < o.e2_refined && o.y2 < o.e2_refined);
    if (!prefer_coarse) return true;
  }
  return false;
}

void EchoRemoverImpl::process_capture(const EchoPathChange& echo_path_change,
                                      bool capture_saturated,
                                      const std::optional<DelayEstimate>& delay_estimate,
                                      const RenderBuffer& render_buffer, Block* linear_output,
                                      Block& capture) {
  aec_state_.set_capture_saturation(capture_saturated);

  // A gain change is handed on at most once in three blocks; delay changes always.
  EchoPathChange change = echo_path_change;
  if (change.delay_change != DelayAdjustment::None || change.gain_change) {
    if (change.gain_change) {
      if (gain_change_hold_blocks_ == 0) {
        gain_change_hold_blocks_ = 3;
      } else {
        change.gain_change = false;
      }
    }
    subtractor_.handle_echo_path_change(change);
    aec_state_.handle_echo_path_change(change);
    if (change.delay_change != DelayAdjustment::None) suppression_gain_.set_initial_state(true);
  }
  if (gain_change_hold_blocks_ > 0) --gain_change_hold_blocks_;

  render_signal_analyzer_.update(render_buffer, static_cast<std::size_t>(std::max(
                                                    aec_state_.min_direct_path_filter_delay(), 0)));

  if (aec_state_.transition_triggered()) {
    subtractor_.exit_initial_state();
    suppression_gain_.set_initial_state(false);
  }

  subtractor_.process(render_buffer, capture, render_signal_analyzer_, aec_state_,
                      subtractor_outputs_);

  const bool use_refined = choose_refined();
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    const SubtractorOutput& o = subtractor_outputs_[ch];
    auto& selected = selected_output_[ch];
    const auto& chosen = use_refined ? o.e_refined : o.e_coarse;
    if (use_refined != refined_output_selected_) {
      const auto& other = use_refined ? o.e_coarse : o.e_refined;
      for (std::size_t n = 0; n < kCrossFadeSamples; ++n) {
        const float a = static_cast<float>(n + 1) / 31.0f;
        selected[n] = chosen[n] * a + other[n] * (1.0f - a);
      }
      std::copy(chosen.begin() + kCrossFadeSamples, chosen.end(),
                selected.begin() + kCrossFadeSamples);
    } else {
      selected = chosen;
    }

    const auto y = capture.view(0, ch);
    fft_.padded_fft(y, previous_capture_[ch], aec3_fft::Window::SqrtHanning, capture_spectrum_[ch]);
    std::copy(y.begin(), y.end(), previous_capture_[ch].begin());
    fft_.padded_fft(selected, previous_output_[ch], aec3_fft::Window::SqrtHanning,
                    output_spectrum_[ch]);
    previous_output_[ch] = selected;

    const FftData& Y = capture_spectrum_[ch];
    const FftData& E = output_spectrum_[ch];
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      const float re = Y.re[k] - E.re[k];
      const float im = Y.im[k] - E.im[k];
      linear_echo_power_[ch][k] = re * re + im * im;
    }
    Y.spectrum(backend_, capture_power_[ch]);
    E.spectrum(backend_, output_power_[ch]);
  }
  refined_output_selected_ = use_refined;

  if (linear_output != nullptr) {
    const std::size_t n = std::min(linear_output->num_channels(), num_capture_channels_);
    for (std::size_t ch = 0; ch < n; ++ch) {
      std::copy(selected_output_[ch].begin(), selected_output_[ch].end(),
                linear_output->view(0, ch).begin());
    }
  }

  aec_state_.update(delay_estimate, subtractor_.filter_frequency_responses(),
                    subtractor_.filter_impulse_responses(), render_buffer, output_power_,
                    capture_power_, subtractor_outputs_);

  const bool linear_usable = aec_state_.usable_linear_estimate();
  const bool dominant_nearend = suppression_gain_.is_nearend_state();
  residual_echo_estimator_.estimate(aec_state_, render_buffer, linear_echo_power_, capture_power_,
                                    dominant_nearend, residual_echo_power_,
                                    unbounded_residual_echo_power_);

  if (linear_usable) {
    for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        output_power_[ch][k] = std::min(output_power_[ch][k], capture_power_[ch][k]);
      }
    }
  }
  const auto& nearend = linear_usable ? output_power_ : capture_power_;

  for (auto& n : comfort_noise_) n = FftData{};
  for (auto& n : high_band_comfort_noise_) n = FftData{};
  comfort_noise_generator_.compute(aec_state_.saturated_capture(), nearend, comfort_noise_,
                                   high_band_comfort_noise_);

  const suppression_gain::GainInputs in{nearend,
                                        linear_usable ? linear_echo_power_ : residual_echo_power_,
                                        residual_echo_power_,
                                        unbounded_residual_echo_power_,
                                        comfort_noise_generator_.noise_spectrum(),
                                        &render_signal_analyzer_,
                                        aec_state_.saturated_echo(),
                                        &render_buffer.block(0),
                                        has_clock_drift_ || echo_path_change.clock_drift};
  high_bands_gain_ = suppression_gain_.get_gain(in, low_band_gain_);

  suppression_filter_.apply_gain(comfort_noise_, high_band_comfort_noise_, low_band_gain_,
                                 high_bands_gain_,
                                 linear_usable ? output_spectrum_ : capture_spectrum_, capture);
}

std::unique_ptr<EchoRemover> create_echo_remover(tambrel_simd::SimdBackend backend,
                                                 const EchoCanceller3Config& config,
                                                 std::size_t sample_rate,
                                                 std::size_t num_render_channels,
                                                 std::size_t num_capture_channels) {
  return std::make_unique<EchoRemoverImpl>(backend, config, sample_rate, num_render_channels,
                                           num_capture_channels);
}

}  // namespace tambrel_aec3::echo_remover
