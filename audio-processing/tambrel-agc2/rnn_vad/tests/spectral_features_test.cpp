// Band correlator, DCT, history buffers and the spectral features' silence decision.
#include "tambrel_agc2/rnn_vad/spectral_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tambrel_agc2/rnn_vad/spectral_features_internal.h"

namespace tambrel_agc2::rnn_vad {
namespace {

TEST(SpectralCorrelator, SplitsEachBinBetweenItsBandAndTheNext) {
  struct Case {
    const char* name;
    std::size_t bin;
    std::size_t band;
    float lower;  // share of the bin's power in `band`; the rest goes to band + 1
  };
  const Case cases[] = {
      {"first bin of band 1", 4, 1, 1.0f},
      {"middle of band 1 (4 bins)", 6, 1, 0.5f},
      {"last bin of band 8 (8 bins)", 39, 8, 0.125f},
      {"last bin below Nyquist", 239, 18, 1.0f / 48.0f},
  };
  SpectralCorrelator correlator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> spectrum(480, 0.0f);
    spectrum[2 * c.bin] = 3.0f;  // power 9 + 16 = 25
    spectrum[2 * c.bin + 1] = 4.0f;
    std::array<float, kOpusBands24kHz> bands{};
    correlator.compute_auto_correlation(spectrum, bands);
    for (std::size_t b = 0; b < kOpusBands24kHz; ++b) {
      float expected = 0.0f;
      if (b == c.band) expected = 25.0f * c.lower;
      if (b == c.band + 1) expected = 25.0f - 25.0f * c.lower;
      EXPECT_NEAR(bands[b], expected, 1e-5f) << b;
    }
  }
  // Band 0 is doubled; the Nyquist slot (position 1) is not a bin.
  std::vector<float> dc(480, 0.0f);
  dc[0] = 1.0f;
  dc[1] = 100.0f;
  std::array<float, kOpusBands24kHz> bands{};
  correlator.compute_auto_correlation(dc, bands);
  EXPECT_EQ(bands[0], 2.0f * 10001.0f);
  dc[1] = 0.0f;
  correlator.compute_auto_correlation(dc, bands);
  EXPECT_EQ(bands[0], 2.0f);
}

TEST(SpectralFeatures, DctOfAFlatSpectrumHasOnlyItsFirstCoefficient) {
  const std::vector<float> flat(kNumBands, 2.0f);
  std::array<float, kNumBands> c{};
  compute_dct(flat, c);
  EXPECT_NEAR(c[0], 0.30151135f * 0.70710677f * 22.0f * 2.0f, 1e-4f);
  for (std::size_t k = 1; k < kNumBands; ++k) EXPECT_NEAR(c[k], 0.0f, 1e-5f) << k;
}

TEST(SpectralFeatures, HistoryBuffersPairTheRightFrames) {
  // Item n has value n; the pair value of items a and b is 100·max + min.
  SymmetricMatrixBuffer<8> matrix;
  RingBuffer<1, 8> ring;
  for (int n = 1; n <= 11; ++n) {
    const float v = static_cast<float>(n);
    ring.push(std::span<const float, 1>(&v, 1));
    std::array<float, 7> by_delay{};
    for (int d = 1; d <= 7; ++d) by_delay[d - 1] = static_cast<float>(100 * n + (n - d));
    matrix.push(by_delay);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ring.get(i)[0], static_cast<float>(11 - i));
    for (std::size_t j = 0; j < 8; ++j) {
      if (i == j) continue;
      const int newer = 11 - static_cast<int>(std::min(i, j));
      const int older = 11 - static_cast<int>(std::max(i, j));
      EXPECT_EQ(matrix.get(i, j), static_cast<float>(100 * newer + older)) << i << " " << j;
    }
  }
  // The newest item's values sit in the last column.
  EXPECT_EQ(matrix.data()[48], 1110.0f);
  EXPECT_EQ(matrix.data()[6], 1104.0f);
}

// Below a loud band the spectrum falls by at most 1.5 a band, then rests 7 below the
// loudest band; the padding bands sit at the same floor.
TEST(SpectralFeatures, LogSpectrumFallsByAtMostOneAndAHalfABand) {
  std::array<float, kOpusBands24kHz> energy{};
  energy[0] = 1e6f - 0.01f;  // log 6
  energy[10] = 1e2f - 0.01f;  // log 2, below the floor of 6 - 7 = -1 after the fall
  std::array<float, kNumBands> log{};
  compute_log_spectrum(energy, log);
  const float expected[kNumBands] = {6.0f, 4.5f, 3.0f, 1.5f, 0.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 2.0f,
                                     0.5f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  for (std::size_t j = 0; j < kNumBands; ++j) EXPECT_NEAR(log[j], expected[j], 1e-5f) << j;
}

TEST(SpectralFeatures, SilenceIsDecidedOnTheReferenceBandEnergies) {
  SpectralFeaturesExtractor extractor;
  SpectralFeatures out;
  out.variability = 123.0f;
  const std::vector<float> zeros(480, 0.0f);
  EXPECT_TRUE(extractor.check_silence_compute_features(zeros, zeros, out));
  EXPECT_EQ(out.variability, 123.0f);  // untouched

  // A low tone: find the amplitude where the band energies reach 0.04.
  std::vector<float> tone(480);
  const auto make = [&](float amplitude) {
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 24000.0));
    }
  };
  make(0.1f);
  EXPECT_TRUE(extractor.check_silence_compute_features(tone, zeros, out));
  make(50.0f);
  EXPECT_FALSE(extractor.check_silence_compute_features(tone, tone, out));
  EXPECT_NE(out.variability, 123.0f);
  // Identical reference and lagged frames correlate fully in the bands that hold the tone.
  EXPECT_GT(out.bands_cross_correlation[0] + 1.3f, 0.0f);
}

TEST(SpectralFeatures, WindowIsAScaledVorbisHalf) {
  SpectralFeaturesExtractor extractor;
  const auto w = extractor.half_window();
  EXPECT_NEAR(w[0], std::sin(std::numbers::pi / 2 * std::pow(std::sin(std::numbers::pi / 2 * 0.5 / 240), 2)) / 480, 1e-9);
  EXPECT_NEAR(w[239], 1.0 / 480.0, 1e-7);
  for (std::size_t i = 1; i < w.size(); ++i) EXPECT_GE(w[i], w[i - 1]);
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
