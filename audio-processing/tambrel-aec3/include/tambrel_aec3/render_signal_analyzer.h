// RenderSignalAnalyzer: narrow-band render content per bin and one strong spectral peak.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::render_signal_analyzer {

// A plain single-threaded value; no allocation.
class RenderSignalAnalyzer {
 public:
  explicit RenderSignalAnalyzer(const EchoCanceller3Config& config)
      : strong_peak_freeze_blocks_(config.filter.refined.length_blocks) {}

  // `delay_blocks`: the direct-path filter delay, none when unknown.
  void update(const RenderBuffer& render_buffer, std::optional<std::size_t> delay_blocks);
  // Some bin has been narrow for more than 10 consecutive blocks.
  [[nodiscard]] bool poor_signal_excitation() const;
  [[nodiscard]] std::optional<std::size_t> narrow_peak_band() const { return narrow_peak_band_; }
  // Entry k − 1 counts the consecutive blocks in which bin k (1..63) was narrow.
  [[nodiscard]] const std::array<std::uint64_t, kFftLengthBy2Plus1 - 2>& narrow_band_counters()
      const {
    return narrow_band_counters_;
  }

 private:
  std::optional<std::size_t> narrow_peak_band_;
  std::uint64_t strong_peak_freeze_blocks_;
  std::array<std::uint64_t, kFftLengthBy2Plus1 - 2> narrow_band_counters_{};
  std::uint64_t narrow_peak_counter_ = 0;
};

}  // namespace tambrel_aec3::render_signal_analyzer
