// Two-band all-pass QMF split and merge, and the three-band bank per channel.
#include "tambrel/splitting_filter.h"

#include <string>

#include "base/check.h"

namespace tambrel::splitting_filter {
namespace {

constexpr std::size_t kHalf = 160;
constexpr std::array<float, 3> kChainA{0.09793091f, 0.56430054f, 0.8737335f};
constexpr std::array<float, 3> kChainB{0.32551575f, 0.7486267f, 0.9614563f};

// Three first-order all-pass sections in place; `state` holds (previous input,
// previous output) per section.
void all_pass_chain(const std::array<float, 3>& coefficients, std::array<float, kHalf>& x,
                    float* state) {
  for (std::size_t s = 0; s < 3; ++s) {
    const float a = coefficients[s];
    float p = state[2 * s];
    float q = state[2 * s + 1];
    for (std::size_t i = 0; i < kHalf; ++i) {
      const float u = x[i];
      const float y = p + a * (u - q);
      p = u;
      q = y;
      x[i] = y;
    }
    state[2 * s] = p;
    state[2 * s + 1] = q;
  }
}

float clamp16(float v) {
  v = v < -32768.0f ? -32768.0f : v;
  return v > 32767.0f ? 32767.0f : v;
}

void check_layout(const tambrel_common_audio::ChannelBuffer& data,
                  const tambrel_common_audio::ChannelBuffer& split, std::size_t bands,
                  std::size_t channels) {
  base::check(data.num_frames() == bands * kHalf && split.num_frames() == bands * kHalf &&
                  split.num_bands() == bands,
              "splitting filter: frame length does not match the band count");
  base::check(data.num_allocated_channels() >= channels &&
                  split.num_allocated_channels() >= channels,
              "splitting filter: buffer has fewer channels than the filter");
}

}  // namespace

SplittingFilter::SplittingFilter(std::size_t num_channels, std::size_t num_bands)
    : num_bands_(num_bands), num_channels_(num_channels) {
  if (num_bands != 2 && num_bands != 3) base::panic("num_bands must be 2 or 3");
  if (num_bands == 2) {
    two_band_states_.resize(num_channels);
  } else {
    three_band_banks_.resize(num_channels);
  }
}

void SplittingFilter::analysis(const tambrel_common_audio::ChannelBuffer& data,
                               tambrel_common_audio::ChannelBuffer& split_data) {
  check_layout(data, split_data, num_bands_, num_channels_);
  for (std::size_t c = 0; c < num_channels_; ++c) {
    const auto in = data.channel(c);
    if (num_bands_ == 3) {
      three_band_banks_[c].analysis(in, {split_data.band(c, 0), split_data.band(c, 1),
                                         split_data.band(c, 2)});
      continue;
    }
    float* state = two_band_states_[c].values.data();
    std::array<float, kHalf> odd;
    std::array<float, kHalf> even;
    for (std::size_t i = 0; i < kHalf; ++i) {
      even[i] = in[2 * i];
      odd[i] = in[2 * i + 1];
    }
    all_pass_chain(kChainA, odd, state);
    all_pass_chain(kChainB, even, state + 6);
    auto low = split_data.band(c, 0);
    auto high = split_data.band(c, 1);
    for (std::size_t i = 0; i < kHalf; ++i) {
      low[i] = 0.5f * (odd[i] + even[i]);
      high[i] = 0.5f * (odd[i] - even[i]);
    }
  }
}

void SplittingFilter::synthesis(const tambrel_common_audio::ChannelBuffer& split_data,
                                tambrel_common_audio::ChannelBuffer& data) {
  check_layout(data, split_data, num_bands_, num_channels_);
  for (std::size_t c = 0; c < num_channels_; ++c) {
    auto out = data.channel(c);
    if (num_bands_ == 3) {
      three_band_banks_[c].synthesis({split_data.band(c, 0), split_data.band(c, 1),
                                      split_data.band(c, 2)},
                                     out);
      continue;
    }
    float* state = two_band_states_[c].values.data();
    const auto low = split_data.band(c, 0);
    const auto high = split_data.band(c, 1);
    std::array<float, kHalf> sum;
    std::array<float, kHalf> diff;
    for (std::size_t i = 0; i < kHalf; ++i) {
      sum[i] = low[i] + high[i];
      diff[i] = low[i] - high[i];
    }
    all_pass_chain(kChainB, sum, state + 12);
    all_pass_chain(kChainA, diff, state + 18);
    for (std::size_t i = 0; i < kHalf; ++i) {
      out[2 * i] = clamp16(diff[i]);
      out[2 * i + 1] = clamp16(sum[i]);
    }
  }
}

}  // namespace tambrel::splitting_filter
