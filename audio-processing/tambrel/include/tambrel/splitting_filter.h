// SplittingFilter: the band splitting of the processing module, two bands at 32 kHz
// (a quadrature-mirror pair of all-pass chains) and three at 48 kHz.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "tambrel/three_band_filter_bank.h"
#include "tambrel_common_audio/channel_buffer.h"

namespace tambrel::splitting_filter {

// The all-pass state of one channel of the two-band split, in this order: analysis
// odd-sample chain, analysis even-sample chain, synthesis sum chain, synthesis
// difference chain; each chain holds (previous input, previous output) per section.
struct TwoBandStates {
  std::array<float, 24> values{};
};

// One state per channel, carried from frame to frame. A plain single-threaded value;
// allocates only at construction. Wrong sizes stop the program.
class SplittingFilter {
 public:
  // num_bands 2 or 3, else stops with "num_bands must be 2 or 3".
  SplittingFilter(std::size_t num_channels, std::size_t num_bands);

  // data (one band, 320 or 480 frames) → bands of split_data, for every channel of
  // the filter.
  void analysis(const tambrel_common_audio::ChannelBuffer& data,
                tambrel_common_audio::ChannelBuffer& split_data);
  // split_data → data, for every channel of the filter. The two-band merge clamps to
  // the 16-bit range; the three-band merge does not.
  void synthesis(const tambrel_common_audio::ChannelBuffer& split_data,
                 tambrel_common_audio::ChannelBuffer& data);

  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }

 private:
  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<TwoBandStates> two_band_states_;
  std::vector<three_band_filter_bank::ThreeBandFilterBank> three_band_banks_;
};

}  // namespace tambrel::splitting_filter
