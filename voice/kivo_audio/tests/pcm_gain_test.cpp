#include "kivo_audio/dsp/pcm_gain.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_audio::dsp::gain {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PcmGain, FromDbAcceptsTheClosedRangeAndWordsRefusals) {
  struct Case {
    const char* name;
    float db;
    std::optional<float> linear;  // expected factor when accepted
    std::string message;          // expected text when refused
  };
  const std::vector<Case> cases = {
      {"zero", 0.0f, 1.0f, ""},
      {"six", 6.0f, 1.9952623f, ""},
      {"upper bound", 60.0f, 1000.0f, ""},
      {"lower bound", -60.0f, 0.001f, ""},
      {"just above", 60.5f, std::nullopt, "input gain 60.5 dB is outside -60..=60 dB"},
      {"just below", -60.000004f, std::nullopt,
       "input gain -60.000004 dB is outside -60..=60 dB"},
      {"large, plain digits", 1e10f, std::nullopt,
       "input gain 10000000000 dB is outside -60..=60 dB"},
      {"shortest digits", 123456789.0f, std::nullopt,
       "input gain 123456790 dB is outside -60..=60 dB"},
      {"nan", kNaN, std::nullopt, "input gain must be finite and between -60 and 60 dB"},
      {"inf", kInf, std::nullopt, "input gain must be finite and between -60 and 60 dB"},
      {"-inf", -kInf, std::nullopt, "input gain must be finite and between -60 and 60 dB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gain = PcmGain::from_db(c.db);
    if (c.linear) {
      ASSERT_TRUE(gain.has_value());
      EXPECT_NEAR(gain->linear(), *c.linear, *c.linear * 1e-6f);
      EXPECT_EQ(gain->db(), c.db);
    } else {
      ASSERT_FALSE(gain.has_value());
      EXPECT_EQ(gain.error().message(), c.message);
      const bool finite = std::isfinite(c.db);
      EXPECT_EQ(gain.error().kind,
                finite ? PcmGainError::Kind::OutOfRange : PcmGainError::Kind::NotFinite);
    }
  }
}

TEST(PcmGain, ApplyScalesAndLimitsSoftlyBelowMinusThreeDbfs) {
  const float ceiling = 0.70794576f;
  struct Case {
    const char* name;
    float db;
    float in;
    float out;
    float tolerance;
  };
  const std::vector<Case> cases = {
      // Unity gain is a pass-through: even values above the knee stay as they are.
      {"unity keeps loud samples", 0.0f, 0.9f, 0.9f, 0.0f},
      {"six dB", 6.0f, 0.2f, 0.39905246f, 1e-6f},
      {"knee start untouched", 6.0f, 0.5f / 1.9952623f, 0.5f, 1e-6f},
      {"sixty dB limited", 60.0f, 0.01f, ceiling, 1e-6f},
      {"negative side", 60.0f, -0.01f, -ceiling, 1e-6f},
      {"just over the knee", 0.0001f, 0.6f, 0.5f + 0.20794576f * std::tanh(0.1f / 0.20794576f),
       1e-5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gain = PcmGain::from_db(c.db);
    ASSERT_TRUE(gain.has_value());
    std::vector<float> samples{c.in};
    gain->apply(samples);
    EXPECT_NEAR(samples[0], c.out, c.tolerance);
    EXPECT_LE(std::fabs(samples[0]), std::max(ceiling, std::fabs(c.in)));
  }
  // However loud the product, the output never reaches the ceiling's far side.
  std::vector<float> loud{1.0f, -1.0f, 1e30f, kNaN};
  PcmGain::apply(loud, 1000.0f);
  for (int i = 0; i < 3; ++i) EXPECT_LE(std::fabs(loud[static_cast<std::size_t>(i)]), ceiling);
  EXPECT_TRUE(std::isnan(loud[3]));
}

}  // namespace
}  // namespace kivo_audio::dsp::gain
