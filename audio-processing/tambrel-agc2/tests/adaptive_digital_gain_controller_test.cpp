#include "tambrel_agc2/adaptive_digital_gain_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "base/testing/allocation_counter.h"

namespace {

using tambrel_agc2::AdaptiveDigitalConfig;
using tambrel_agc2::adaptive_digital_gain_controller::AdaptiveDigitalGainController;
using tambrel_agc2::adaptive_digital_gain_controller::GainFrameInfo;

constexpr int kThreshold = 12;

AdaptiveDigitalConfig config(float initial_gain_db, float max_change_db_per_s) {
  AdaptiveDigitalConfig c;
  c.headroom_db = 5.0f;
  c.max_gain_db = 24.0f;
  c.initial_gain_db = initial_gain_db;
  c.max_gain_change_db_per_second = max_change_db_per_s;
  c.max_output_noise_level_dbfs = -50.0f;
  return c;
}

GainFrameInfo speech_at(float level_dbfs) {
  return {.speech_probability = 1.0f,
          .speech_level_dbfs = level_dbfs,
          .noise_rms_dbfs = -90.0f,
          .headroom_db = 20.0f,
          .limiter_envelope_dbfs = -90.0f,
          .speech_level_reliable = true};
}

void process(AdaptiveDigitalGainController& controller, const GainFrameInfo& info,
             std::vector<float>& frame) {
  std::array<std::span<float>, 1> channels = {frame};
  controller.process(info, channels);
}

// The target gain, reached at once by a controller allowed to move fast.
TEST(AdaptiveDigitalGainController, TargetGainFromLevelNoiseAndLimiter) {
  struct Case {
    const char* name;
    GainFrameInfo info;
    float target_db;
  };
  auto with = [](GainFrameInfo info, auto change) {
    change(info);
    return info;
  };
  const Case cases[] = {
      {"input level -40 dBFS is below -29: max gain", speech_at(-60.0f), 24.0f},
      {"input level -10 dBFS: up to -5", speech_at(-30.0f), 5.0f},
      {"input level above -5 dBFS: none", speech_at(-20.0f), 0.0f},
      {"noise at -60 dBFS allows 10 dB",
       with(speech_at(-60.0f), [](auto& i) { i.noise_rms_dbfs = -60.0f; }), 10.0f},
      {"noise above the output limit allows none",
       with(speech_at(-60.0f), [](auto& i) { i.noise_rms_dbfs = -40.0f; }), 0.0f},
      {"unreliable level near the limiter's knee",
       with(speech_at(-60.0f),
            [](auto& i) {
              i.speech_level_reliable = false;
              i.limiter_envelope_dbfs = -0.5f;
            }),
       0.0f},
      {"unreliable level with the limiter far away",
       with(speech_at(-60.0f), [](auto& i) { i.speech_level_reliable = false; }), 24.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveDigitalGainController controller(config(0.0f, 1e6f), kThreshold);
    std::vector<float> frame(160, 100.0f);
    for (int i = 0; i < kThreshold; ++i) process(controller, c.info, frame);
    EXPECT_FLOAT_EQ(controller.last_gain_db(), c.target_db);
  }
}

TEST(AdaptiveDigitalGainController, GainRisesOnlyAfterAdjacentSpeechAndAtABoundedRate) {
  AdaptiveDigitalGainController controller(config(0.0f, 6.0f), kThreshold);
  std::vector<float> frame(160, 1000.0f);
  for (int i = 0; i < kThreshold - 1; ++i) {
    process(controller, speech_at(-60.0f), frame);
    EXPECT_EQ(controller.last_gain_db(), 0.0f) << i;
  }
  for (const float v : frame) ASSERT_EQ(v, 1000.0f);  // unity gain leaves samples alone
  struct Step {
    float probability;
    float gain_db;
  };
  // 0.06 dB per frame, twelve times that on the first confident speech frame; a
  // non-speech frame holds the gain and restarts the wait.
  const Step steps[] = {{1.0f, 0.72f}, {1.0f, 0.78f}, {1.0f, 0.84f}, {0.5f, 0.84f}, {1.0f, 0.84f}};
  for (const auto& s : steps) {
    auto info = speech_at(-60.0f);
    info.speech_probability = s.probability;
    process(controller, info, frame);
    EXPECT_NEAR(controller.last_gain_db(), s.gain_db, 1e-5f);
  }
}

TEST(AdaptiveDigitalGainController, GainFallsAtTheSameRateWithoutWaitingForSpeech) {
  AdaptiveDigitalGainController controller(config(24.0f, 6.0f), kThreshold);
  std::vector<float> frame(160, 100.0f);
  auto loud = speech_at(0.0f);
  loud.speech_probability = 0.0f;
  for (int i = 1; i <= 3; ++i) {
    std::fill(frame.begin(), frame.end(), 100.0f);
    process(controller, loud, frame);
    EXPECT_NEAR(controller.last_gain_db(), 24.0f - 0.06f * static_cast<float>(i), 1e-5f);
  }
  // The samples ramp from the previous frame's factor to the new one.
  const float previous = std::pow(10.0f, (24.0f - 0.12f) / 20.0f);
  const float current = std::pow(10.0f, (24.0f - 0.18f) / 20.0f);
  EXPECT_NEAR(frame[0], 100.0f * previous, 1e-2f);
  EXPECT_NEAR(frame[159], 100.0f * (previous + (current - previous) * 159.0f / 160.0f), 1e-2f);
}

TEST(AdaptiveDigitalGainController, ZeroRateFreezesTheInitialGainAndNothingAllocates) {
  AdaptiveDigitalGainController controller(config(15.0f, 0.0f), kThreshold);
  std::vector<float> frame(480, 10.0f);
  std::array<std::span<float>, 1> channels = {frame};
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 50; ++i) controller.process(speech_at(-60.0f), channels);
  EXPECT_EQ(base::testing::allocation_count(), before);
  EXPECT_EQ(controller.last_gain_db(), 15.0f);
}

}  // namespace
