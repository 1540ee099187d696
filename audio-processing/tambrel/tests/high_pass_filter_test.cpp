#include "tambrel/high_pass_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "signals.h"

namespace tambrel::high_pass_filter {
namespace {

using audio_buffer::AudioBuffer;
using tambrel::testing::energy;

// Runs `signal` through the filter frame by frame in a buffer at `rate`; returns the
// filtered band 0 (split) or full band.
std::vector<float> filter(std::uint32_t rate, const std::vector<float>& signal, bool split) {
  AudioBuffer buffer(rate, 1, rate, 1, rate);
  // On band 0 the filter runs at the band's rate.
  HighPassFilter hpf(split ? 16000 : rate, 1);
  const std::size_t frame = rate / 100;
  std::vector<float> out;
  for (std::size_t start = 0; start + frame <= signal.size(); start += frame) {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), frame, buffer.channel(0).begin());
    buffer.split_into_frequency_bands();
    hpf.process(buffer, split);
    const auto band = split && buffer.has_split_data() ? buffer.split_band(0, 0) : buffer.channel(0);
    out.insert(out.end(), band.begin(), band.end());
  }
  return out;
}

TEST(HighPassFilter, RemovesDcAndRumbleAndPassesSpeechBand) {
  for (std::uint32_t rate : {16000u, 32000u, 48000u}) {
    for (bool split : {false, true}) {
      const auto dc = filter(rate, std::vector<float>(rate, 5000.0f), split);
      EXPECT_LT(std::fabs(dc.back()), 5.0f) << rate << split;
      EXPECT_LT(std::fabs(dc.back()), std::fabs(dc[dc.size() / 4])) << rate << split;
      const auto rumble_in = tambrel::testing::tone(30.0, double(rate), 5000.0f, rate);
      const auto voice_in = tambrel::testing::tone(1000.0, double(rate), 5000.0f, rate);
      const auto rumble = filter(rate, rumble_in, split);
      const auto voice = filter(rate, voice_in, split);
      const std::size_t skip = rumble.size() / 2;
      const double ref = 0.5 * 5000.0 * 5000.0 * double(rumble.size() - skip);
      EXPECT_LT(10.0 * std::log10(energy(rumble.data() + skip, rumble.size() - skip) / ref), -20.0)
          << rate << split;
      EXPECT_NEAR(10.0 * std::log10(energy(voice.data() + skip, voice.size() - skip) / ref), 0.0, 0.5)
          << rate << split;
    }
  }
}

TEST(HighPassFilter, HistoryCarriesOverLikeOneLongFrame) {
  // The 16 kHz cascade applied to 320 samples at once.
  const tambrel_common_audio::BiQuadCoefficients sections[] = {
      {0.87735397f, -1.754684f, 0.87735397f, -1.8816873f, 0.8880585f},
      {1.0f, -1.9998101f, 1.0f, -1.9760355f, 0.97797084f},
      {1.0f, -1.9996692f, 1.0f, -1.9942658f, 0.99548614f}};
  tambrel_common_audio::CascadedBiQuadFilter reference(sections);
  auto in = tambrel::testing::white_noise(3000.0f, 320);
  std::vector<float> expected = in;
  reference.process_in_place(expected);
  // A one-band buffer with use_split_band true filters the whole channel.
  EXPECT_EQ(filter(16000, in, true), expected);
}

TEST(HighPassFilter, UnsupportedRateStops) {
  EXPECT_DEATH(HighPassFilter(44100, 1), "unsupported sample rate: 44100");
  AudioBuffer stereo(16000, 2, 16000, 2, 16000);
  HighPassFilter mono(16000, 1);
  EXPECT_DEATH(mono.process(stereo, true), "fewer cascades");
}

}  // namespace
}  // namespace tambrel::high_pass_filter
