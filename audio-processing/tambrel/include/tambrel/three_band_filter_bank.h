// ThreeBandFilterBank: splits a 48 kHz frame of 480 samples into three 160-sample
// bands of 8 kHz each by a 10-filter polyphase bank with cosine modulation, and
// merges them again.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tambrel::three_band_filter_bank {

inline constexpr std::size_t kNumBands = 3;
inline constexpr std::size_t kFullBandSize = 480;
inline constexpr std::size_t kSplitBandSize = 160;
inline constexpr std::size_t kFilterSize = 4;
inline constexpr std::size_t kMemorySize = 15;
inline constexpr std::size_t kNumNonZeroFilters = 10;

// Keeps the filter memories of one channel; a plain single-threaded value that
// allocates nothing. Wrong lengths stop the program. Neither direction clamps.
class ThreeBandFilterBank {
 public:
  using Memory = std::array<float, kMemorySize>;

  // in: 480 samples; out: three bands of 160 samples.
  void analysis(std::span<const float> in, std::array<std::span<float>, kNumBands> out);
  // in: three bands of 160 samples; out: 480 samples.
  void synthesis(std::array<std::span<const float>, kNumBands> in, std::span<float> out);

 private:
  std::array<Memory, kNumNonZeroFilters> analysis_state_{};
  std::array<Memory, kNumNonZeroFilters> synthesis_state_{};
};

}  // namespace tambrel::three_band_filter_bank
