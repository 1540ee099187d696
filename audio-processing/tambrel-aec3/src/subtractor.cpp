// The linear echo canceller: two adaptive filters per capture channel.
#include "tambrel_aec3/subtractor.h"

#include <algorithm>
#include <cmath>

#include "tambrel_aec3/aec_state.h"

namespace tambrel_aec3::subtractor {
namespace {

constexpr std::uint64_t kCoarseBehindBlocks = 5;

}  // namespace

void prediction_error(const aec3_fft::Aec3Fft& fft, const FftData& S,
                      std::span<const float, kBlockSize> y, std::span<float, kBlockSize> e,
                      std::span<float, kBlockSize> s) {
  std::array<float, kFftLength> t{};
  fft.ifft(S, t);
  constexpr float kScale = 1.0f / 64.0f;
  for (std::size_t n = 0; n < kBlockSize; ++n) {
    s[n] = t[kBlockSize + n] * kScale;
    e[n] = y[n] - s[n];
  }
}

void FilterMisadjustmentEstimator::update(const SubtractorOutput& output) {
  error_sum_ += output.e2_refined;
  capture_sum_ += output.y2;
  if (++blocks_in_window_ < window_blocks_) return;
  constexpr float kCaptureThreshold = 4.0f * 200.0f * 200.0f * 64.0f;
  constexpr float kHighError = 4.0f * 7500.0f * 7500.0f * 64.0f;
  if (capture_sum_ > kCaptureThreshold) {
    const float update = error_sum_ / capture_sum_;
    if (error_sum_ > kHighError) {
      high_error_hold_ = 4;
      error_ratio_ += 0.1f * (update - error_ratio_);
    } else {
      high_error_hold_ = std::max(high_error_hold_ - 1, 0);
      if (update < error_ratio_ || high_error_hold_ > 0) {
        error_ratio_ += 0.1f * (update - error_ratio_);
      }
    }
  }
  error_sum_ = 0.0f;
  capture_sum_ = 0.0f;
  blocks_in_window_ = 0;
}

float FilterMisadjustmentEstimator::adjustment() const { return 2.0f / std::sqrt(error_ratio_); }

void FilterMisadjustmentEstimator::reset() {
  blocks_in_window_ = 0;
  error_sum_ = 0.0f;
  capture_sum_ = 0.0f;
  error_ratio_ = 0.0f;
  high_error_hold_ = 0;
}

Subtractor::Subtractor(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                       std::size_t num_render_channels, std::size_t num_capture_channels)
    : fft_(backend),
      backend_(backend),
      filter_config_(config.filter),
      num_capture_channels_(num_capture_channels),
      coarse_behind_blocks_(num_capture_channels, 0),
      coarse_reseed_hold_(num_capture_channels, 0) {
  const auto& f = config.filter;
  const std::size_t max_refined =
      std::max(f.refined.length_blocks, f.refined_initial.length_blocks);
  refined_filters_.reserve(num_capture_channels);
  coarse_filters_.reserve(num_capture_channels);
  refined_gains_.reserve(num_capture_channels);
  coarse_gains_.reserve(num_capture_channels);
  for (std::size_t ch = 0; ch < num_capture_channels; ++ch) {
    refined_filters_.emplace_back(backend, f.refined.length_blocks,
                                  f.refined_initial.length_blocks, f.config_change_blocks,
                                  num_render_channels);
    coarse_filters_.emplace_back(backend, f.coarse.length_blocks, f.coarse_initial.length_blocks,
                                 f.config_change_blocks, num_render_channels);
    refined_gains_.emplace_back(f.refined_initial, f.config_change_blocks);
    coarse_gains_.emplace_back(f.coarse_initial, f.config_change_blocks);
  }
  misadjustment_.resize(num_capture_channels);
  frequency_responses_.assign(num_capture_channels,
                              std::vector<PowerSpectrum>(max_refined, PowerSpectrum{}));
  impulse_responses_.assign(num_capture_channels,
                            std::vector<float>(kBlockSize * max_refined, 0.0f));
}

void Subtractor::handle_echo_path_change(const EchoPathChange& change) {
  if (change.delay_change == DelayAdjustment::None) return;
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    refined_filters_[ch].handle_echo_path_change();
    coarse_filters_[ch].handle_echo_path_change();
    refined_gains_[ch].handle_echo_path_change(change);
    coarse_gains_[ch].handle_echo_path_change();
    refined_gains_[ch].set_config(filter_config_.refined_initial, true);
    coarse_gains_[ch].set_config(filter_config_.coarse_initial, true);
    refined_filters_[ch].set_size_partitions(filter_config_.refined_initial.length_blocks, true);
    coarse_filters_[ch].set_size_partitions(filter_config_.coarse_initial.length_blocks, true);
  }
}

void Subtractor::exit_initial_state() {
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    refined_gains_[ch].set_config(filter_config_.refined, false);
    coarse_gains_[ch].set_config(filter_config_.coarse, false);
    refined_filters_[ch].set_size_partitions(filter_config_.refined.length_blocks, false);
    coarse_filters_[ch].set_size_partitions(filter_config_.coarse.length_blocks, false);
  }
}

void Subtractor::process(const RenderBuffer& render_buffer, const Block& capture,
                         const render_signal_analyzer::RenderSignalAnalyzer& analyzer,
                         const aec_state::AecState& aec_state,
                         std::span<SubtractorOutput> outputs) {
  // Render powers over the current filter lengths (channel 0's sizes).
  PowerSpectrum x2_refined{};
  PowerSpectrum x2_coarse{};
  const std::size_t refined_size = refined_filters_[0].size_partitions();
  const std::size_t coarse_size = coarse_filters_[0].size_partitions();
  if (refined_size == coarse_size) {
    render_buffer.spectral_sums(refined_size, refined_size, x2_refined, x2_coarse);
  } else if (refined_size < coarse_size) {
    render_buffer.spectral_sums(refined_size, coarse_size, x2_refined, x2_coarse);
  } else {
    render_buffer.spectral_sums(coarse_size, refined_size, x2_coarse, x2_refined);
  }

  const bool saturated = aec_state.saturated_capture();
  FftData S;
  FftData G;
  FftData E_coarse;
  PowerSpectrum erl{};
  for (std::size_t ch = 0; ch < num_capture_channels_; ++ch) {
    SubtractorOutput& out = outputs[ch];
    const auto y = capture.view(0, ch);
    auto& refined = refined_filters_[ch];
    auto& coarse = coarse_filters_[ch];

    refined.filter(render_buffer, S);
    prediction_error(fft_, S, y, out.e_refined, out.s_refined);
    coarse.filter(render_buffer, S);
    prediction_error(fft_, S, y, out.e_coarse, out.s_coarse);
    out.compute_metrics(y);

    bool adjusted = false;
    misadjustment_[ch].update(out);
    if (misadjustment_[ch].is_adjustment_needed()) {
      const float scale = misadjustment_[ch].adjustment();
      refined.scale_filter(scale);
      for (auto& h : impulse_responses_[ch]) h *= scale;
      for (std::size_t n = 0; n < kBlockSize; ++n) {
        out.s_refined[n] *= scale;
        out.e_refined[n] = y[n] - out.s_refined[n];
      }
      misadjustment_[ch].reset();
      adjusted = true;
    }

    fft_.zero_padded_fft(out.e_refined, aec3_fft::Window::Hanning, out.E_refined);
    fft_.zero_padded_fft(out.e_coarse, aec3_fft::Window::Hanning, E_coarse);
    tambrel_simd::power_spectrum(backend_, E_coarse.re, E_coarse.im, out.E2_coarse);
    tambrel_simd::power_spectrum(backend_, out.E_refined.re, out.E_refined.im, out.E2_refined);

    G.re.fill(0.0f);
    G.im.fill(0.0f);
    if (!adjusted) {
      erl.fill(0.0f);
      for (const auto& h2 : frequency_responses_[ch]) {
        tambrel_simd::elementwise_accumulate(backend_, h2, erl);
      }
      filter_update_gain::RefinedGainInputs in{
          .partitions = refined.size_partitions(),
          .x2 = x2_refined,
          .analyzer = &analyzer,
          .output = &out,
          .erl = erl,
          .saturated = saturated,
          .disallow_leakage_diverged = use_coarse_reseed_hold_ && coarse_reseed_hold_[ch] > 0,
      };
      refined_gains_[ch].compute(in, G);
    }
    refined.adapt_with_impulse_response(render_buffer, G, impulse_responses_[ch]);
    refined.compute_frequency_response(frequency_responses_[ch]);

    if (out.e2_refined < out.e2_coarse) {
      ++coarse_behind_blocks_[ch];
    } else {
      coarse_behind_blocks_[ch] = 0;
    }
    if (coarse_behind_blocks_[ch] == kCoarseBehindBlocks) {
      coarse_behind_blocks_[ch] = 0;
      coarse.set_filter(refined.size_partitions(), refined.get_filter());
      coarse_gains_[ch].compute(x2_coarse, analyzer, out.E_refined, coarse.size_partitions(),
                                saturated, G);
      coarse_reseed_hold_[ch] = filter_config_.coarse_reset_hangover_blocks;
    } else {
      coarse_gains_[ch].compute(x2_coarse, analyzer, E_coarse, coarse.size_partitions(),
                                saturated, G);
      coarse_reseed_hold_[ch] = std::max(coarse_reseed_hold_[ch] - 1, 0);
    }
    coarse.adapt(render_buffer, G);

    for (auto& v : out.e_refined) v = std::clamp(v, -32768.0f, 32767.0f);
  }
}

}  // namespace tambrel_aec3::subtractor
