// High-pass cascades with their coefficient sets per rate.
#include "tambrel/high_pass_filter.h"

#include <array>
#include <string>

#include "base/check.h"

namespace tambrel::high_pass_filter {
namespace {

using tambrel_common_audio::BiQuadCoefficients;
using Sections = std::array<BiQuadCoefficients, 3>;

constexpr Sections k16k{{
    {0.87735397f, -1.754684f, 0.87735397f, -1.8816873f, 0.8880585f},
    {1.0f, -1.9998101f, 1.0f, -1.9760355f, 0.97797084f},
    {1.0f, -1.9996692f, 1.0f, -1.9942658f, 0.99548614f},
}};
constexpr Sections k32k{{
    {0.91020554f, -1.8204049f, 0.91020554f, -1.9407109f, 0.9423513f},
    {1.0f, -1.9999526f, 1.0f, -1.9884346f, 0.9889212f},
    {1.0f, -1.9999173f, 1.0f, -1.9974347f, 0.9977402f},
}};
constexpr Sections k48k{{
    {0.921379f, -1.8427552f, 0.921379f, -1.96045f, 0.9611863f},
    {1.0f, -1.9999789f, 1.0f, -1.9923834f, 0.9926001f},
    {1.0f, -1.9999633f, 1.0f, -1.998357f, 0.99849284f},
}};

const Sections& sections_for(std::uint32_t rate) {
  switch (rate) {
    case 16000: return k16k;
    case 32000: return k32k;
    case 48000: return k48k;
    default: base::panic("unsupported sample rate: " + std::to_string(rate));
  }
}

}  // namespace

HighPassFilter::HighPassFilter(std::uint32_t sample_rate_hz, std::size_t num_channels)
    : sample_rate_hz_(sample_rate_hz) {
  const Sections& sections = sections_for(sample_rate_hz);
  filters_.reserve(num_channels);
  for (std::size_t c = 0; c < num_channels; ++c) filters_.emplace_back(sections);
}

void HighPassFilter::process(audio_buffer::AudioBuffer& buffer, bool use_split_band) {
  base::check(buffer.num_channels() <= filters_.size(),
              "high-pass filter has fewer cascades than the buffer has channels");
  for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
    if (use_split_band && buffer.has_split_data()) {
      filters_[c].process_in_place(buffer.split_band(c, 0));
    } else {
      filters_[c].process_in_place(buffer.channel(c));
    }
  }
}

}  // namespace tambrel::high_pass_filter
