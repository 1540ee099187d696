#include "tambrel/splitting_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "signals.h"
#include "tambrel/audio_buffer.h"

namespace tambrel::splitting_filter {
namespace {

using audio_buffer::AudioBuffer;
using tambrel::testing::energy;

// Pushes `signal` (16-bit scale, whole frames) through the buffer's split and merge
// and returns the merged output.
std::vector<float> split_and_merge(std::size_t rate, const std::vector<float>& signal,
                                   std::vector<std::vector<float>>* bands = nullptr) {
  AudioBuffer buffer(rate, 1, rate, 1, rate);
  const std::size_t frame = rate / 100;
  std::vector<float> out(signal.size());
  if (bands != nullptr) bands->assign(buffer.num_bands(), {});
  for (std::size_t start = 0; start + frame <= signal.size(); start += frame) {
    auto data = buffer.channel(0);
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), frame, data.begin());
    buffer.split_into_frequency_bands();
    if (bands != nullptr) {
      for (std::size_t b = 0; b < buffer.num_bands(); ++b) {
        auto band = buffer.split_band(0, b);
        (*bands)[b].insert((*bands)[b].end(), band.begin(), band.end());
      }
    }
    buffer.merge_frequency_bands();
    std::copy_n(buffer.channel(0).begin(), frame, out.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return out;
}

// The lag at which the output best matches the input, and the error energy there
// relative to the signal, in dB.
struct Alignment {
  std::size_t delay;
  double error_db;
};

Alignment align(const std::vector<float>& in, const std::vector<float>& out, std::size_t skip) {
  Alignment best{0, 1e9};
  for (std::size_t d = 0; d < 64; ++d) {
    double err = 0.0;
    double sig = 0.0;
    for (std::size_t i = skip; i < out.size(); ++i) {
      const double e = double{out[i]} - double{in[i - d]};
      err += e * e;
      sig += double{in[i - d]} * in[i - d];
    }
    const double db = 10.0 * std::log10(err / sig);
    if (db < best.error_db) best = {d, db};
  }
  return best;
}

TEST(SplittingFilter, TwoBandMergeIsAnAllPassOfTheInput) {
  // The all-pass pair disperses phase, so no single delay matches; magnitudes are kept.
  for (double hz : {200.0, 1000.0, 4000.0, 7500.0, 8000.0, 8500.0, 12000.0, 15000.0}) {
    const auto in = tambrel::testing::tone(hz, 32000.0, 10000.0f, 16000);
    const auto out = split_and_merge(32000, in);
    EXPECT_NEAR(10.0 * std::log10(energy(out.data() + 8000, 8000) / energy(in.data() + 8000, 8000)),
                0.0, 0.01)
        << hz;
  }
  std::vector<float> impulse(3200, 0.0f);
  impulse[1600] = 10000.0f;
  const auto response = split_and_merge(32000, impulse);
  EXPECT_NEAR(energy(response.data() + 1600, 1600) / 1e8, 1.0, 0.01);
  // The response peaks 4 samples late and stays on the impulse's sample phase.
  const auto peak = std::max_element(response.begin(), response.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(peak - response.begin(), 1604);
  EXPECT_EQ(response[1601], 0.0f);
}

TEST(SplittingFilter, ThreeBandMergeReconstructsWithItsDelay) {
  const auto in = tambrel::testing::white_noise(8000.0f, 48000);
  const auto out = split_and_merge(48000, in);
  const Alignment a = align(in, out, 480);
  EXPECT_EQ(a.delay, 46u);
  EXPECT_LT(a.error_db, -9.5);
  // Inside the bands the level is kept within 0.6 dB; at the 8 kHz crossovers the
  // bank dips by less than 3 dB.
  struct Case {
    double hz;
    double tolerance_db;
  };
  const Case tones[] = {{1000, 0.6}, {3000, 0.6}, {6000, 0.6}, {7500, 3.0},
                        {8500, 3.0}, {12000, 0.6}, {20000, 0.6}};
  for (const auto& c : tones) {
    const auto x = tambrel::testing::tone(c.hz, 48000.0, 10000.0f, 24000);
    const auto y = split_and_merge(48000, x);
    EXPECT_NEAR(10.0 * std::log10(energy(y.data() + 12000, 12000) / energy(x.data() + 12000, 12000)),
                0.0, c.tolerance_db)
        << c.hz;
  }
}

TEST(SplittingFilter, TonesLandInTheirBands) {
  struct Case {
    std::size_t rate;
    double hz;
    std::size_t band;
  };
  const Case cases[] = {{32000, 1000, 0}, {32000, 6000, 0}, {32000, 10000, 1}, {32000, 14000, 1},
                        {48000, 1000, 0}, {48000, 6000, 0}, {48000, 10000, 1}, {48000, 14000, 1},
                        {48000, 18000, 2}, {48000, 22000, 2}};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> bands;
    (void)split_and_merge(c.rate, tambrel::testing::tone(c.hz, double(c.rate), 10000.0f, c.rate / 2), &bands);
    double total = 0.0;
    for (const auto& b : bands) total += energy(b.data() + 320, b.size() - 320);
    const double own = energy(bands[c.band].data() + 320, bands[c.band].size() - 320);
    EXPECT_GT(10.0 * std::log10(own / (total - own + 1e-9)), 20.0) << c.rate << " Hz " << c.hz;
    // Decimated by the band count, the band keeps the tone's energy (a factor 1/bands
    // for the sample count) within 1 dB.
    const double expected = energy(std::vector<float>(tambrel::testing::tone(c.hz, double(c.rate), 10000.0f, c.rate / 2)).data(), c.rate / 2);
    const double per_sample_in = expected / double(c.rate / 2);
    const double per_sample_band = own / double(bands[c.band].size() - 320);
    EXPECT_NEAR(10.0 * std::log10(per_sample_band / per_sample_in), 0.0, 1.0) << c.rate << " Hz " << c.hz;
  }
}

TEST(SplittingFilter, ZerosStayZeroAndConstantsSettleInTheLowBand) {
  const auto zeros = split_and_merge(32000, std::vector<float>(3200, 0.0f));
  for (float v : zeros) ASSERT_EQ(v, 0.0f);
  std::vector<std::vector<float>> bands;
  (void)split_and_merge(32000, std::vector<float>(3200, 1000.0f), &bands);
  EXPECT_NEAR(bands[0].back(), 1000.0f, 1.0f);
  EXPECT_NEAR(bands[1].back(), 0.0f, 1.0f);
}

TEST(SplittingFilter, OnlyTheTwoBandMergeClamps) {
  for (std::size_t rate : {32000u, 48000u}) {
    AudioBuffer buffer(rate, 1, rate, 1, rate);
    for (std::size_t b = 0; b < buffer.num_bands(); ++b) {
      auto band = buffer.split_band(0, b);
      std::fill(band.begin(), band.end(), b == 0 ? 30000.0f : 20000.0f);
    }
    float peak = 0.0f;
    for (int i = 0; i < 4; ++i) {
      buffer.merge_frequency_bands();
      for (float v : buffer.channel(0)) peak = std::max(peak, std::fabs(v));
    }
    if (rate == 32000) {
      EXPECT_EQ(peak, 32767.0f);
    } else {
      EXPECT_GT(peak, 32768.0f);
    }
  }
}

TEST(SplittingFilter, OnlyTwoOrThreeBands) {
  EXPECT_DEATH(SplittingFilter(1, 4), "num_bands must be 2 or 3");
  EXPECT_DEATH(SplittingFilter(1, 1), "num_bands must be 2 or 3");
}

}  // namespace
}  // namespace tambrel::splitting_filter
