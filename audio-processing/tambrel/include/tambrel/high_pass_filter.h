// HighPassFilter: three fixed second-order sections per channel that remove DC and
// rumble before noise suppression, at 16, 32 or 48 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel_common_audio/cascaded_biquad_filter.h"

namespace tambrel::high_pass_filter {

// One cascade per channel; the history carries over between frames, so consecutive
// frames are filtered as one signal. A plain single-threaded value; allocates only at
// construction.
class HighPassFilter {
 public:
  // A rate other than 16000, 32000 or 48000 stops with "unsupported sample rate: N".
  HighPassFilter(std::uint32_t sample_rate_hz, std::size_t num_channels);

  // Filters every channel in use of the buffer in place: band 0 of the split data
  // when use_split_band is true and the buffer has split data, else the full band.
  // A buffer with more channels in use than cascades stops the program.
  void process(audio_buffer::AudioBuffer& buffer, bool use_split_band);

  [[nodiscard]] std::uint32_t sample_rate_hz() const { return sample_rate_hz_; }

 private:
  std::vector<tambrel_common_audio::CascadedBiQuadFilter> filters_;
  std::uint32_t sample_rate_hz_;
};

}  // namespace tambrel::high_pass_filter
