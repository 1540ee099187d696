#include "tambrel_agc2/gain_applier.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

namespace {

using tambrel_agc2::gain_applier::GainApplier;

TEST(GainApplier, RampsFromTheLastFactorToTheNewOneOverOneFrame) {
  GainApplier applier(/*hard_clip_samples=*/false, 1.0f);
  applier.set_gain_factor(2.0f);
  std::vector<float> a(480, 1.0f);
  std::vector<float> b(480, 1.0f);
  std::array<std::span<float>, 2> channels = {a, b};
  applier.apply_gain(channels);
  for (const auto* ch : {&a, &b}) {
    EXPECT_EQ((*ch)[0], 1.0f);  // every channel restarts the ramp
    EXPECT_NEAR((*ch)[479], 1.0f + 479.0f / 480.0f, 1e-4f);
    for (std::size_t i = 1; i < 480; ++i) ASSERT_GT((*ch)[i], (*ch)[i - 1]);
  }
  // The next frame holds the new factor throughout.
  std::vector<float> c(480, 1.0f);
  std::array<std::span<float>, 1> next = {c};
  applier.apply_gain(next);
  for (const float v : c) ASSERT_EQ(v, 2.0f);
}

TEST(GainApplier, ConstantGainNearOneLeavesSamplesUntouched) {
  struct Case {
    const char* name;
    float factor;
    bool untouched;
  };
  const Case cases[] = {
      {"exactly one", 1.0f, true},
      {"one minus 2^-15", 0.999969482421875f, true},
      {"one plus 2^-15", 1.000030517578125f, true},
      {"just below the band", 0.9999f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GainApplier applier(false, c.factor);
    std::vector<float> samples = {40000.0f, -12345.0f, 3.0f};
    const auto original = samples;
    std::array<std::span<float>, 1> channels = {samples};
    applier.apply_gain(channels);
    EXPECT_EQ(samples == original, c.untouched);
  }
}

TEST(GainApplier, HardClippingClampsToTheSixteenBitRange) {
  for (const bool hard_clip : {false, true}) {
    GainApplier applier(hard_clip, 2.0f);
    std::vector<float> samples = {20000.0f, -20000.0f, 100.0f};
    std::array<std::span<float>, 1> channels = {samples};
    applier.apply_gain(channels);
    if (hard_clip) {
      EXPECT_EQ(samples, (std::vector<float>{32767.0f, -32768.0f, 200.0f}));
    } else {
      EXPECT_EQ(samples, (std::vector<float>{40000.0f, -40000.0f, 200.0f}));
    }
  }
}

}  // namespace
