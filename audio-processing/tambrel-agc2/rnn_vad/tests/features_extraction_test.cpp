#include "tambrel_agc2/rnn_vad/features_extraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tambrel_agc2::rnn_vad {
namespace {

using tambrel_simd::SimdBackend;

TEST(FeaturesExtractor, SilentFrameWritesOnlyThePitchFeature) {
  FeaturesExtractor extractor(SimdBackend::vector4);
  std::array<float, kFeatureVectorSize> features;
  features.fill(-7.0f);
  const std::vector<float> zeros(kFrameSize10ms24kHz, 0.0f);
  EXPECT_TRUE(extractor.check_silence_compute_features(zeros, features));
  EXPECT_EQ(extractor.last_pitch_period_48k_hz(), 766);
  EXPECT_EQ(features[40], 0.01f * 466.0f);
  EXPECT_NEAR(features[40], 4.66f, 1e-6f);
  for (std::size_t k = 0; k < kFeatureVectorSize; ++k) {
    if (k != 40) {
      EXPECT_EQ(features[k], -7.0f) << k;
    }
  }
}

TEST(FeaturesExtractor, VoicedFramesWriteEveryFeatureAndTrackThePitch) {
  FeaturesExtractor extractor(SimdBackend::vector4);
  std::array<float, kFeatureVectorSize> features;
  features.fill(-7.0f);
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  std::vector<float> frame(kFrameSize10ms24kHz);
  const double period = 150.0;  // 160 Hz
  std::size_t t = 0;
  for (int f = 0; f < 8; ++f) {
    for (float& v : frame) {
      double s = 0.0;
      for (int h = 1; h <= 8; ++h) s += std::sin(2.0 * std::numbers::pi * h * t / period) / h;
      v = static_cast<float>(3000.0 * s) + noise(rng);
      ++t;
    }
    EXPECT_FALSE(extractor.check_silence_compute_features(frame, features)) << f;
  }
  EXPECT_NEAR(extractor.last_pitch_period_48k_hz(), 300, 3);
  EXPECT_NEAR(features[40], 0.0f, 0.03f);
  for (std::size_t k = 0; k < kFeatureVectorSize; ++k) {
    EXPECT_NE(features[k], -7.0f) << k;
    EXPECT_TRUE(std::isfinite(features[k])) << k;
  }
  // A steady signal: the temporal differences of the lower cepstrum are small.
  for (std::size_t k = 22; k < 34; ++k) EXPECT_LT(std::fabs(features[k]), 1.0f) << k;
}

TEST(FeaturesExtractorDeathTest, FrameOfAnotherSizeStops) {
  FeaturesExtractor extractor(SimdBackend::scalar);
  std::array<float, kFeatureVectorSize> features{};
  const std::vector<float> frame(160, 0.0f);
  EXPECT_DEATH((void)extractor.check_silence_compute_features(frame, features), "240");
}

}  // namespace
}  // namespace tambrel_agc2::rnn_vad
