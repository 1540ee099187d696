// Render stationarity, echo audibility, narrow-band analysis and multichannel detection.
#include <algorithm>
#include <cmath>

#include "tambrel_aec3/echo_audibility.h"
#include "tambrel_aec3/multi_channel_content_detector.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/stationarity_estimator.h"

namespace tambrel_aec3 {

namespace stationarity_estimator {
namespace {
constexpr std::size_t kWindowLength = 13;
constexpr std::size_t kMaxLookahead = kWindowLength - 1;
constexpr std::int32_t kHangoverBlocks = 12;
constexpr float kMinNoisePower = 10.0f;
constexpr float kStationarityThreshold = 10.0f;
}  // namespace

void StationarityEstimator::update_noise_estimator(std::span<const PowerSpectrum> spectra) {
  if (spectra.empty()) return;
  std::array<float, kFftLengthBy2Plus1> x2 = spectra[0];
  if (spectra.size() > 1) {
    const float scale = 1.0f / static_cast<float>(spectra.size());
    for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
      float sum = 0.0f;
      for (const auto& s : spectra) sum += s[k];
      x2[k] = sum * scale;
    }
  }
  const std::uint64_t c = ++block_counter_;
  if (c <= 20) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) power_[k] += 0.05f * x2[k];
    return;
  }
  const float alpha = c > 520 ? 0.004f : 0.04f - 7.1999995e-5f * static_cast<float>(c - 20);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    if (x2[k] > power_[k]) {
      float inc = alpha * power_[k] / x2[k];
      if (c > 500 && x2[k] > 10.0f * power_[k]) inc *= 0.1f;
      power_[k] += inc * (x2[k] - power_[k]);
    } else {
      power_[k] = std::max(power_[k] + alpha * (x2[k] - power_[k]), kMinNoisePower);
    }
  }
}

void StationarityEstimator::update_stationarity_flags(
    const SpectrumBuffer& spectra, std::span<const float, kFftLengthBy2Plus1> render_reverb,
    std::size_t idx, std::size_t lookahead) {
  const std::size_t la = std::min(lookahead, kMaxLookahead);
  // Older slots are at higher indices; the window runs from its oldest slot to newer.
  std::size_t slot = la == kMaxLookahead
                         ? idx
                         : spectra.offset(idx, static_cast<std::ptrdiff_t>(kMaxLookahead - la));
  std::array<float, kFftLengthBy2Plus1> acc{};
  for (std::size_t n = 0; n < kWindowLength; ++n) {
    const auto& channels = spectra.buffer[slot];
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (const auto& x2 : channels) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) acc[k] += x2[k] * scale;
    }
    slot = spectra.dec(slot);
  }
  bool all = true;
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    flags_[k] = acc[k] + render_reverb[k] <
                power_[k] * static_cast<float>(kWindowLength) * kStationarityThreshold;
    all = all && flags_[k];
  }
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    if (all) {
      hangovers_[k] = std::max(hangovers_[k] - 1, 0);
    } else if (!flags_[k]) {
      hangovers_[k] = kHangoverBlocks;
    }
  }
  std::array<bool, kFftLengthBy2Plus1> smoothed{};
  for (std::size_t k = 1; k + 1 < kFftLengthBy2Plus1; ++k) {
    smoothed[k] = flags_[k - 1] && flags_[k] && flags_[k + 1];
  }
  smoothed[0] = smoothed[1];
  smoothed[kFftLengthBy2Plus1 - 1] = smoothed[kFftLengthBy2Plus1 - 2];
  flags_ = smoothed;
}

}  // namespace stationarity_estimator

namespace echo_audibility {

void EchoAudibility::update(const RenderBuffer& render_buffer,
                            std::span<const float, kFftLengthBy2Plus1> render_reverb,
                            std::int32_t min_delay, bool external_delay_seen) {
  const SpectrumBuffer& spectra = render_buffer.spectrum_buffer();
  const BlockBuffer& blocks = render_buffer.block_buffer();
  if (!render_spectrum_write_prev_) {
    render_spectrum_write_prev_ = spectra.write;
    render_block_write_prev_ = blocks.write;
  } else {
    if (!non_zero_render_seen_ && !external_delay_seen) {
      bool too_low = blocks.write == render_block_write_prev_;
      for (std::size_t i = render_block_write_prev_; !too_low && i != blocks.write;
           i = blocks.inc(i)) {
        const Block& b = blocks.buffer[i];
        float max_abs = 0.0f;
        for (std::size_t c = 0; c < b.num_channels(); ++c) {
          for (const float v : b.view(0, c)) max_abs = std::max(max_abs, std::fabs(v));
        }
        if (max_abs < 10.0f) too_low = true;
      }
      render_block_write_prev_ = blocks.write;
      non_zero_render_seen_ = !too_low;
    }
    if (non_zero_render_seen_) {
      for (std::size_t i = *render_spectrum_write_prev_; i != spectra.write; i = spectra.dec(i)) {
        stationarity_.update_noise_estimator(spectra.buffer[i]);
      }
    }
    render_spectrum_write_prev_ = spectra.write;
  }
  if (external_delay_seen || use_stationarity_at_init_) {
    const std::size_t headroom = render_buffer.headroom();
    const std::size_t idx = spectra.offset(spectra.read, min_delay);
    const std::int64_t la =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(headroom) - min_delay + 1);
    stationarity_.update_stationarity_flags(spectra, render_reverb, idx,
                                            static_cast<std::size_t>(la));
  }
}

void EchoAudibility::get_residual_echo_scaling(bool filter_has_had_time_to_converge,
                                               std::span<float, kFftLengthBy2Plus1> scaling) const {
  const bool apply = filter_has_had_time_to_converge || use_stationarity_at_init_;
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    scaling[k] = apply && stationarity_.is_band_stationary(k) ? 0.0f : 1.0f;
  }
}

}  // namespace echo_audibility

namespace render_signal_analyzer {

void RenderSignalAnalyzer::update(const RenderBuffer& render_buffer,
                                  std::optional<std::size_t> delay_blocks) {
  if (!delay_blocks) {
    narrow_band_counters_.fill(0);
  } else {
    const auto& spectra = render_buffer.spectrum(static_cast<std::ptrdiff_t>(*delay_blocks));
    for (std::size_t k = 1; k + 1 < kFftLengthBy2Plus1; ++k) {
      bool narrow = false;
      for (const auto& x2 : spectra) {
        narrow = narrow || x2[k] > 3.0f * std::max(x2[k - 1], x2[k + 1]);
      }
      narrow_band_counters_[k - 1] = narrow ? narrow_band_counters_[k - 1] + 1 : 0;
    }
  }

  if (narrow_peak_band_ && ++narrow_peak_counter_ > strong_peak_freeze_blocks_) {
    narrow_peak_band_.reset();
  }

  const Block& block = render_buffer.block(0);
  if (block.num_channels() == 0) return;
  const auto& spectra = render_buffer.spectrum(0);
  float max_level = 0.0f;
  for (std::size_t c = 0; c < block.num_channels() && c < spectra.size(); ++c) {
    const auto& x2 = spectra[c];
    std::size_t p = 0;
    for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
      if (x2[k] >= x2[p]) p = k;
    }
    float non_peak = 0.0f;
    const auto scan = [&](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) non_peak = std::max(non_peak, x2[k]);
    };
    scan(p >= 14 ? p - 14 : 0, p >= 4 ? p - 4 : 0);
    scan(std::min<std::size_t>(p + 5, kFftLengthBy2Plus1),
         std::min<std::size_t>(p + 15, kFftLengthBy2Plus1));
    float max_abs = 0.0f;
    for (const float v : block.view(0, c)) max_abs = std::max(max_abs, std::fabs(v));
    if (block.num_bands() >= 2) {
      for (const float v : block.view(1, c)) max_abs = std::max(max_abs, std::fabs(v));
    }
    if (p > 0 && max_abs > 100.0f && x2[p] > 100.0f * non_peak && x2[p] > max_level) {
      narrow_peak_band_ = p;
      narrow_peak_counter_ = 0;
      max_level = x2[p];
    }
  }
}

bool RenderSignalAnalyzer::poor_signal_excitation() const {
  return std::any_of(narrow_band_counters_.begin(), narrow_band_counters_.end(),
                     [](std::uint64_t c) { return c > 10; });
}

}  // namespace render_signal_analyzer

namespace multi_channel_content_detector {

MultiChannelContentDetector::MultiChannelContentDetector(bool detect_stereo,
                                                         std::int64_t num_render_input_channels,
                                                         float threshold,
                                                         std::optional<std::int64_t> timeout_frames,
                                                         std::int64_t hysteresis_frames)
    : timeout_frames_(timeout_frames),
      hysteresis_frames_(hysteresis_frames),
      threshold_(threshold),
      detect_stereo_(detect_stereo),
      multichannel_confirmed_(!detect_stereo && num_render_input_channels >= 2) {}

bool MultiChannelContentDetector::update_detection(std::span<const std::span<const float>> frame,
                                                   std::size_t num_channels) {
  if (!detect_stereo_) return false;
  const bool previous = multichannel_confirmed_;
  bool stereo = false;
  if (num_channels >= 2 && num_channels > 0) {
    const std::size_t bands = frame.size() / num_channels;
    for (std::size_t b = 0; b < bands && !stereo; ++b) {
      const auto c0 = frame[b * num_channels];
      const auto c1 = frame[b * num_channels + 1];
      const std::size_t n = std::min(c0.size(), c1.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(c0[i] - c1[i]) > threshold_) {
          stereo = true;
          break;
        }
      }
    }
  }
  if (stereo) {
    frames_since_stereo_ = 0;
    ++consecutive_stereo_frames_;
  } else {
    ++frames_since_stereo_;
    consecutive_stereo_frames_ = 0;
  }
  if (consecutive_stereo_frames_ > hysteresis_frames_) multichannel_confirmed_ = true;
  if (timeout_frames_ && frames_since_stereo_ >= *timeout_frames_) multichannel_confirmed_ = false;
  multichannel_transient_ = stereo && !multichannel_confirmed_;
  return multichannel_confirmed_ != previous;
}

}  // namespace multi_channel_content_detector

}  // namespace tambrel_aec3
