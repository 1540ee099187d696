// Direct-path peak, gain and consistency of the refined filter's impulse response.
#include "tambrel_aec3/filter_analyzer.h"

#include <algorithm>
#include <cmath>

#include "tambrel_aec3/block.h"

namespace tambrel_aec3::filter_analyzer {

FilterAnalyzer::FilterAnalyzer(const EchoCanceller3Config& config,
                               std::size_t num_capture_channels)
    : adjusted_filters_(num_capture_channels),
      channels_(num_capture_channels),
      filter_delays_blocks_(num_capture_channels, 0),
      default_gain_(config.ep_strength.default_gain),
      gain_floor_enabled_(config.ep_strength.bounded_erl),
      active_render_energy_(config.render_levels.active_render_level *
                            config.render_levels.active_render_level * 64.0f) {
  for (auto& f : adjusted_filters_) {
    f.reserve(kBlockSize * std::max(config.filter.refined.length_blocks,
                                    config.filter.refined_initial.length_blocks));
  }
  for (auto& c : channels_) {
    c.filter_length_blocks = config.filter.refined_initial.length_blocks;
    reset_channel(c);
  }
}

void FilterAnalyzer::reset_channel(ChannelAnalysis& c) const {
  c.peak_index = 0;
  c.gain = default_gain_;
  c.peak_stands_out = false;
  c.floor_sum = 0.0f;
  c.floor_max = 0.0f;
  c.floor_below = 0;
  c.floor_from = 0;
  c.consistent_blocks = 0;
  c.reference_delay = -10;
  c.active_render_energy = active_render_energy_;
}

void FilterAnalyzer::reset() {
  blocks_analysed_ = 0;
  region_start_ = 0;
  region_end_ = 0;
  for (auto& c : channels_) reset_channel(c);
  std::fill(filter_delays_blocks_.begin(), filter_delays_blocks_.end(), 0);
}

FilterAnalysis FilterAnalyzer::update(std::span<const std::vector<float>> impulse_responses,
                                      const RenderBuffer& render_buffer) {
  FilterAnalysis result;
  if (impulse_responses.empty() || impulse_responses[0].empty()) return result;
  ++blocks_analysed_;
  const std::size_t L = impulse_responses[0].size();
  region_start_ = region_end_ < L - 1 ? region_end_ + 1 : 0;
  region_end_ = std::min(region_start_ + kBlockSize - 1, L - 1);

  const std::size_t num_channels = std::min(channels_.size(), impulse_responses.size());
  for (std::size_t ch = 0; ch < num_channels; ++ch) {
    const auto& h = impulse_responses[ch];
    auto& adjusted = adjusted_filters_[ch];
    adjusted.resize(L, 0.0f);
    for (std::size_t k = region_start_; k <= region_end_; ++k) adjusted[k] = 0.0f;
    for (std::size_t k = std::max<std::size_t>(2, region_start_);
         k <= region_end_ && k < h.size(); ++k) {
      adjusted[k] = 0.7929742f * h[k] - 0.3607213f * h[k - 1] - 0.47047767f * h[k - 2];
    }
  }

  for (std::size_t ch = 0; ch < num_channels; ++ch) {
    auto& c = channels_[ch];
    const auto& adjusted = adjusted_filters_[ch];

    c.peak_index = std::min(c.peak_index, L - 1);
    for (std::size_t k = region_start_; k <= region_end_; ++k) {
      if (adjusted[k] * adjusted[k] > adjusted[c.peak_index] * adjusted[c.peak_index]) {
        c.peak_index = k;
      }
    }
    filter_delays_blocks_[ch] = static_cast<std::int32_t>(c.peak_index / kBlockSize);

    const float peak_abs = std::fabs(adjusted[c.peak_index]);
    if (blocks_analysed_ > 1250 && c.consistent) {
      c.gain = peak_abs;
    } else if (c.gain != 0.0f) {
      c.gain = std::max(c.gain, peak_abs);
    }
    if (gain_floor_enabled_ && c.gain != 0.0f) c.gain = std::max(c.gain, 0.01f);

    c.filter_length_blocks = static_cast<std::size_t>(static_cast<float>(L) * 0.015625f);

    if (region_start_ == 0) {
      c.floor_sum = 0.0f;
      c.floor_max = 0.0f;
      c.floor_below = c.peak_index < kBlockSize ? 0 : c.peak_index - kBlockSize;
      c.floor_from = c.peak_index + 129 > L ? 0 : c.peak_index + 128;
    }
    for (std::size_t k = region_start_; k <= region_end_; ++k) {
      if (k < c.floor_below || k >= c.floor_from) {
        const float a = std::fabs(adjusted[k]);
        c.floor_sum += a;
        c.floor_max = std::max(c.floor_max, a);
      }
    }
    if (region_end_ == L - 1) {
      const float floor =
          c.floor_sum / static_cast<float>(c.floor_below + L - c.floor_from);
      c.peak_stands_out = peak_abs > 10.0f * floor && peak_abs > 2.0f * c.floor_max;
    }

    if (c.peak_stands_out) {
      const std::int32_t delay = filter_delays_blocks_[ch];
      const Block& x = render_buffer.block(-static_cast<std::ptrdiff_t>(delay));
      bool active = false;
      for (std::size_t rc = 0; rc < x.num_channels() && !active; ++rc) {
        float energy = 0.0f;
        for (const float v : x.view(0, rc)) energy += v * v;
        active = energy > c.active_render_energy;
      }
      if (delay == c.reference_delay) {
        if (active) ++c.consistent_blocks;
      } else {
        c.consistent_blocks = 0;
        c.reference_delay = delay;
      }
    }
    c.consistent = c.consistent_blocks > 375;
  }

  for (std::size_t ch = 0; ch < channels_.size(); ++ch) {
    result.any_filter_consistent = result.any_filter_consistent || channels_[ch].consistent;
    result.max_echo_path_gain = std::max(result.max_echo_path_gain, channels_[ch].gain);
  }
  if (!filter_delays_blocks_.empty()) {
    min_filter_delay_blocks_ =
        *std::min_element(filter_delays_blocks_.begin(), filter_delays_blocks_.end());
  }
  return result;
}

}  // namespace tambrel_aec3::filter_analyzer
