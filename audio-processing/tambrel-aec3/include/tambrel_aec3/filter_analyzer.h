// FilterAnalyzer: finds the direct-path peak of the refined filter's impulse response,
// its gain and whether the filter has stayed consistent, a block's worth of taps a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::filter_analyzer {

struct FilterAnalysis {
  bool any_filter_consistent = false;
  float max_echo_path_gain = 0.0f;
};

// Single-threaded, owned by the echo path state. Storage is sized at construction.
class FilterAnalyzer {
 public:
  FilterAnalyzer(const EchoCanceller3Config& config, std::size_t num_capture_channels);

  // `impulse_responses`: one refined impulse response per capture channel.
  FilterAnalysis update(std::span<const std::vector<float>> impulse_responses,
                        const RenderBuffer& render_buffer);
  void reset();

  [[nodiscard]] std::span<const std::int32_t> filter_delays_blocks() const {
    return filter_delays_blocks_;
  }
  [[nodiscard]] std::int32_t min_filter_delay_blocks() const { return min_filter_delay_blocks_; }
  [[nodiscard]] std::size_t filter_length_blocks(std::size_t ch = 0) const {
    return channels_[ch].filter_length_blocks;
  }
  // Per capture channel: the high-passed impulse response.
  [[nodiscard]] const std::vector<std::vector<float>>& adjusted_filters() const {
    return adjusted_filters_;
  }
  [[nodiscard]] bool consistent(std::size_t ch) const { return channels_[ch].consistent; }
  [[nodiscard]] bool peak_stands_out(std::size_t ch) const { return channels_[ch].peak_stands_out; }
  [[nodiscard]] float gain(std::size_t ch) const { return channels_[ch].gain; }
  [[nodiscard]] std::size_t peak_index(std::size_t ch) const { return channels_[ch].peak_index; }
  [[nodiscard]] std::size_t region_start() const { return region_start_; }
  [[nodiscard]] std::size_t region_end() const { return region_end_; }

 private:
  struct ChannelAnalysis {
    std::size_t peak_index = 0;
    std::size_t filter_length_blocks = 0;
    float gain = 0.0f;
    bool consistent = false;
    bool peak_stands_out = false;
    float floor_sum = 0.0f;
    float floor_max = 0.0f;
    std::size_t floor_below = 0;
    std::size_t floor_from = 0;
    std::uint64_t consistent_blocks = 0;
    std::int32_t reference_delay = -10;
    float active_render_energy = 0.0f;
  };
  void reset_channel(ChannelAnalysis& c) const;

  std::vector<std::vector<float>> adjusted_filters_;
  std::vector<ChannelAnalysis> channels_;
  std::vector<std::int32_t> filter_delays_blocks_;
  std::int32_t min_filter_delay_blocks_ = 0;
  std::uint64_t blocks_analysed_ = 0;
  std::size_t region_start_ = 0;
  std::size_t region_end_ = 0;
  float default_gain_;
  bool gain_floor_enabled_;
  float active_render_energy_;
};

}  // namespace tambrel_aec3::filter_analyzer
