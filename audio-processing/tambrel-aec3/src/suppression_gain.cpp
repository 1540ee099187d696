// Suppression gains: audibility-weighted echo against near-end and comfort noise
// masking, bounded rise and fall per block, the high-frequency limit and the upper-band
// gain.
#include "tambrel_aec3/suppression_gain.h"

#include <algorithm>
#include <cmath>

namespace tambrel_aec3::suppression_gain {

namespace {

// 50² per sample over 64 samples: render below this average power is quiet.
constexpr float kQuietRenderPower = 160000.0f;

std::vector<moving_average::MovingAverage> make_smoothers(std::size_t channels,
                                                          std::size_t blocks) {
  std::vector<moving_average::MovingAverage> v;
  v.reserve(channels);
  for (std::size_t ch = 0; ch < channels; ++ch) v.emplace_back(kFftLengthBy2Plus1, blocks);
  return v;
}

float block_energy(std::span<const float, kBlockSize> x) {
  float sum = 0.0f;
  for (const float v : x) sum += v * v;
  return sum;
}

}  // namespace

GainTuning make_gain_tuning(const config::Tuning& tuning, std::int32_t last_low_band,
                            std::int32_t first_high_band) {
  GainTuning t{tuning.max_gain_increase, tuning.max_low_band_gain_decrease, {}, {}, {}};
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    const auto bin = static_cast<std::int32_t>(k);
    float a = 0.0f;
    if (bin >= first_high_band) {
      a = 1.0f;
    } else if (bin > last_low_band) {
      a = static_cast<float>(bin - last_low_band) /
          static_cast<float>(first_high_band - last_low_band);
    }
    const auto blend = [a](float low, float high) { return a * high + (1.0f - a) * low; };
    t.transparent_echo_to_nearend[k] = blend(tuning.low_band_mask.transparent_echo_to_nearend,
                                             tuning.high_band_mask.transparent_echo_to_nearend);
    t.suppress_echo_to_nearend[k] = blend(tuning.low_band_mask.suppress_echo_to_nearend,
                                          tuning.high_band_mask.suppress_echo_to_nearend);
    t.transparent_echo_to_noise[k] = blend(tuning.low_band_mask.transparent_echo_to_noise,
                                           tuning.high_band_mask.transparent_echo_to_noise);
  }
  return t;
}

SuppressionGain::SuppressionGain(tambrel_simd::SimdBackend backend,
                                 const EchoCanceller3Config& config,
                                 std::size_t /*sample_rate*/, std::size_t num_capture_channels)
    : backend_(backend),
      last_nearend_(num_capture_channels, PowerSpectrum{}),
      last_echo_(num_capture_channels, PowerSpectrum{}),
      nearend_smoothers_(
          make_smoothers(num_capture_channels, config.suppressor.nearend_smoothing_blocks)),
      nearend_detector_(config.suppressor, num_capture_channels),
      suppressor_(config.suppressor),
      audibility_(config.echo_audibility),
      num_capture_channels_(num_capture_channels),
      nearend_tuning_(make_gain_tuning(config.suppressor.nearend_tuning,
                                       config.suppressor.last_low_band,
                                       config.suppressor.first_high_band)),
      normal_tuning_(make_gain_tuning(config.suppressor.normal_tuning,
                                      config.suppressor.last_low_band,
                                      config.suppressor.first_high_band)),
      use_unbounded_echo_for_detection_(config.suppressor.dominant_nearend.use_unbounded_echo) {
  last_gain_.fill(1.0f);
}

void SuppressionGain::low_band_gains(const GainInputs& in, const GainTuning& tuning,
                                     bool low_noise_render,
                                     std::span<float, kFftLengthBy2Plus1> gain) {
  std::fill(gain.begin(), gain.end(), 1.0f);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    max_gain_[k] = std::min(
        std::max(last_gain_[k] * tuning.max_gain_increase, suppressor_.gain_increase_floor), 1.0f);
  }

  // Audibility weighting: echo just above the floor is faded out quadratically.
  struct Group {
    std::size_t first, last;
    float factor;
  };
  const Group groups[] = {{0, 2, audibility_.audibility_threshold_low},
                          {3, 6, audibility_.audibility_threshold_mid},
                          {7, 64, audibility_.audibility_threshold_high}};
  const float limit =
      low_noise_render ? audibility_.low_render_limit : audibility_.normal_render_limit;
  const bool smooth = !initial_state_ || suppressor_.smooth_low_bands_in_initial_phase;
  const PowerSpectrum& masker = in.comfort_noise[0];

  const std::size_t channels =
      std::min({num_capture_channels_, in.nearend.size(), in.residual_echo.size()});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    nearend_smoothers_[ch].average(in.nearend[ch], nearend_);

    const PowerSpectrum& echo = in.residual_echo[ch];
    for (const Group& g : groups) {
      const float threshold = audibility_.floor_power * g.factor;
      const float normalizer = 1.0f / (threshold - audibility_.floor_power);
      for (std::size_t k = g.first; k <= g.last; ++k) {
        if (echo[k] < threshold) {
          const float t = (threshold - echo[k]) * normalizer;
          weighted_echo_[k] = echo[k] * std::max(0.0f, 1.0f - t * t);
        } else {
          weighted_echo_[k] = echo[k];
        }
      }
    }

    if (in.saturated_echo) {
      min_gain_.fill(0.0f);
    } else {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        min_gain_[k] = weighted_echo_[k] > 0.0f ? std::min(limit / weighted_echo_[k], 1.0f) : 1.0f;
      }
      if (smooth) {
        for (std::int32_t b = 0; b <= suppressor_.last_smoothed_low_band; ++b) {
          const auto k = static_cast<std::size_t>(b);
          if (last_nearend_[ch][k] > last_echo_[ch][k] ||
              b <= suppressor_.last_always_smoothed_low_band) {
            min_gain_[k] = std::min(
                std::max(min_gain_[k], last_gain_[k] * tuning.max_low_band_gain_decrease), 1.0f);
          }
        }
      }
    }

    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      float g = 1.0f;
      const float enr = weighted_echo_[k] / (nearend_[k] + 1.0f);
      if (enr > tuning.transparent_echo_to_nearend[k]) {
        const float emr = weighted_echo_[k] / (masker[k] + 1.0f);
        if (emr > tuning.transparent_echo_to_noise[k]) {
          g = std::max(
              (tuning.suppress_echo_to_nearend[k] - enr) /
                  (tuning.suppress_echo_to_nearend[k] - tuning.transparent_echo_to_nearend[k]),
              tuning.transparent_echo_to_noise[k] / emr);
        }
      }
      g = std::max(std::min(g, max_gain_[k]), min_gain_[k]);
      gain[k] = std::min(gain[k], g);
    }

    last_nearend_[ch] = nearend_;
    last_echo_[ch] = weighted_echo_;
  }
}

float SuppressionGain::get_gain(const GainInputs& in,
                                std::span<float, kFftLengthBy2Plus1> low_band_gain) {
  nearend_detector_.update(
      in.nearend, use_unbounded_echo_for_detection_ ? in.unbounded_residual_echo : in.residual_echo,
      in.comfort_noise, initial_state_);
  const bool nearend = nearend_detector_.is_nearend_state();
  const GainTuning& tuning = nearend ? nearend_tuning_ : normal_tuning_;

  // Quiet render: the average power and the peak of band 0, from before this block.
  const Block& render = *in.render;
  float sum = 0.0f;
  float peak = 0.0f;
  for (std::size_t c = 0; c < render.num_channels(); ++c) {
    for (const float v : render.view(0, c)) {
      sum += v * v;
      peak = std::max(peak, v * v);
    }
  }
  sum /= static_cast<float>(render.num_channels());
  const bool low_noise_render =
      average_render_power_ < kQuietRenderPower && peak < 3.0f * average_render_power_;
  average_render_power_ = 0.9f * average_render_power_ + 0.1f * sum;

  low_band_gains(in, tuning, low_noise_render, low_band_gain);

  // The two lowest bins are unreliable; they follow bins 1 and 2.
  low_band_gain[0] = low_band_gain[1] = std::min(low_band_gain[1], low_band_gain[2]);

  if (!nearend || in.clock_drift || suppressor_.conservative_high_freq_suppression) {
    if (suppressor_.high_freq_limit_bins != 0) {
      const auto first = static_cast<std::size_t>(suppressor_.high_freq_limit_first_bin);
      const auto count = static_cast<std::size_t>(suppressor_.high_freq_limit_bins);
      const float bound = std::min(
          1.0f,
          *std::min_element(low_band_gain.begin() + static_cast<std::ptrdiff_t>(first),
                            low_band_gain.begin() + static_cast<std::ptrdiff_t>(first + count)));
      for (std::size_t k = first + 1; k < kFftLengthBy2Plus1; ++k) {
        low_band_gain[k] = std::min(low_band_gain[k], bound);
      }
    }
    low_band_gain[64] = low_band_gain[63];
    if (suppressor_.conservative_high_freq_suppression) {
      float s = 0.0f;
      for (std::size_t k = 20; k <= 28; ++k) s += low_band_gain[k];
      const float bound2 = s * (1.0f / 9.0f);
      for (std::size_t k = 29; k < kFftLengthBy2Plus1; ++k) {
        low_band_gain[k] = std::min(low_band_gain[k], bound2);
      }
    }
  }

  std::copy(low_band_gain.begin(), low_band_gain.end(), last_gain_.begin());
  tambrel_simd::elementwise_sqrt(backend_, low_band_gain);

  return upper_bands_gain(in, low_band_gain);
}

float SuppressionGain::upper_bands_gain(const GainInputs& in,
                                        std::span<const float, kFftLengthBy2Plus1> gain) const {
  const Block& render = *in.render;
  if (render.num_bands() == 1) return 1.0f;
  if (in.render_signal_analyzer != nullptr) {
    const auto peak = in.render_signal_analyzer->narrow_peak_band();
    if (peak && *peak > 55) return 0.001f;
  }
  const float below8k = *std::min_element(gain.begin() + 32, gain.end());
  if (in.saturated_echo) return std::min(below8k, 0.001f);

  // Howling guard: upper-band render stronger than band 0 bounds the gain further.
  float low = 0.0f;
  float high = 0.0f;
  for (std::size_t c = 0; c < render.num_channels(); ++c) {
    low = std::max(low, block_energy(render.view(0, c)));
    for (std::size_t b = 1; b < render.num_bands(); ++b) {
      high = std::max(high, block_energy(render.view(b, c)));
    }
  }
  const float howling = high < std::max(low, 64.0f * suppressor_.high_bands.howling_guard_threshold)
                            ? 1.0f
                            : suppressor_.high_bands.howling_guard_gain * std::sqrt(low / high);

  float bound = 1.0f;
  if (!nearend_detector_.is_nearend_state()) {
    const std::size_t channels =
        std::min({num_capture_channels_, in.echo.size(), in.comfort_noise.size()});
    for (std::size_t ch = 0; ch < channels; ++ch) {
      float echo = 0.0f;
      float noise = 0.0f;
      for (std::size_t k = 1; k < 16; ++k) {
        echo += in.echo[ch][k];
        noise += in.comfort_noise[ch][k];
      }
      if (echo > suppressor_.high_bands.echo_to_noise_threshold * noise) {
        bound = suppressor_.high_bands.max_gain_during_echo;
        break;
      }
    }
  }
  return std::min({below8k, howling, bound});
}

}  // namespace tambrel_aec3::suppression_gain
