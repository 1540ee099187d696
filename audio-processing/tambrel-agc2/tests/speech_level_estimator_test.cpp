#include "tambrel_agc2/speech_level_estimator.h"

#include <gtest/gtest.h>

namespace {

using tambrel_agc2::AdaptiveDigitalConfig;
using tambrel_agc2::speech_level_estimator::SpeechLevelEstimator;

constexpr int kLevelThreshold = 12;
constexpr float kSpeech = 1.0f;
constexpr float kNoSpeech = 0.0f;

TEST(SpeechLevelEstimator, InitialLevelFollowsTheGainAndHeadroom) {
  struct Case {
    const char* name;
    float initial_gain_db;
    float headroom_db;
    float level;
  };
  const Case cases[] = {
      {"defaults", 15.0f, 5.0f, -40.0f},
      {"clamped low", 100.0f, 5.0f, -90.0f},
      {"clamped high", -80.0f, 0.0f, 30.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveDigitalConfig config;
    config.initial_gain_db = c.initial_gain_db;
    config.headroom_db = c.headroom_db;
    const SpeechLevelEstimator estimator(config, kLevelThreshold);
    EXPECT_EQ(estimator.level_dbfs(), c.level);
    EXPECT_FALSE(estimator.is_confident());
  }
}

TEST(SpeechLevelEstimator, LevelMovesOnlyAfterEnoughAdjacentSpeechFrames) {
  SpeechLevelEstimator estimator(AdaptiveDigitalConfig{}, kLevelThreshold);
  for (int i = 0; i < kLevelThreshold - 1; ++i) {
    estimator.update(-20.0f, kSpeech);
    EXPECT_EQ(estimator.level_dbfs(), -40.0f) << i;
  }
  // An interrupted run is rolled back: the preliminary state is the reliable one again.
  estimator.update(-20.0f, kNoSpeech);
  EXPECT_EQ(estimator.level_dbfs(), -40.0f);
  EXPECT_EQ(estimator.preliminary_state(), estimator.reliable_state());
  EXPECT_EQ(estimator.preliminary_state().time_to_confidence_ms, 400);

  for (int i = 0; i < kLevelThreshold - 1; ++i) estimator.update(-20.0f, kSpeech);
  EXPECT_EQ(estimator.level_dbfs(), -40.0f);
  estimator.update(-20.0f, kSpeech);  // the 12th adjacent frame
  // (-40·1 + 12·(-20)) / (1 + 12)
  EXPECT_FLOAT_EQ(estimator.level_dbfs(), (-40.0f - 240.0f) / 13.0f);
}

TEST(SpeechLevelEstimator, BecomesConfidentAfterFourHundredMillisecondsOfSpeech) {
  SpeechLevelEstimator estimator(AdaptiveDigitalConfig{}, kLevelThreshold);
  for (int i = 0; i < 39; ++i) estimator.update(-30.0f, kSpeech);
  EXPECT_EQ(estimator.preliminary_state().time_to_confidence_ms, 10);
  EXPECT_FALSE(estimator.is_confident());
  estimator.update(-30.0f, kSpeech);  // 40th
  EXPECT_EQ(estimator.preliminary_state().time_to_confidence_ms, 0);
  EXPECT_TRUE(estimator.is_confident());
  const auto before = estimator.preliminary_state();
  estimator.update(-30.0f, kSpeech);  // 41st: the leak applies from here on
  EXPECT_FLOAT_EQ(estimator.preliminary_state().denominator, 1.0f + before.denominator * 0.9975f);

  // The run is confirmed by the next non-speech frame and survives a short run.
  estimator.update(-30.0f, kNoSpeech);
  EXPECT_TRUE(estimator.is_confident());
  estimator.update(-10.0f, kSpeech);
  estimator.update(-10.0f, kNoSpeech);
  EXPECT_TRUE(estimator.is_confident());
  EXPECT_NEAR(estimator.level_dbfs(), -30.0f, 1.0f);

  estimator.reset();
  EXPECT_EQ(estimator.level_dbfs(), -40.0f);
  EXPECT_FALSE(estimator.is_confident());
}

}  // namespace
