#include "tambrel_agc2/saturation_protector.h"

#include <gtest/gtest.h>

namespace {

using tambrel_agc2::saturation_protector::SaturationProtector;

constexpr int kSaturationThreshold = 12;

TEST(SaturationProtector, PublishesOnlyAfterARunOfAdjacentSpeechFrames) {
  SaturationProtector protector(20.0f, kSaturationThreshold);
  // Peaks 25 dB above the speech level pull the headroom up.
  for (int i = 0; i < kSaturationThreshold - 1; ++i) {
    protector.analyze(1.0f, -5.0f, -30.0f);
    EXPECT_EQ(protector.headroom_db(), 20.0f) << i;
  }
  protector.analyze(1.0f, -5.0f, -30.0f);
  EXPECT_GT(protector.headroom_db(), 20.0f);
  const float published = protector.headroom_db();
  protector.analyze(0.0f, -5.0f, -30.0f);  // non-speech changes nothing published
  EXPECT_EQ(protector.headroom_db(), published);
  protector.reset();
  EXPECT_EQ(protector.headroom_db(), 20.0f);
}

// Peaks enter a four-slot delay line every 410 ms of speech; until the first push the
// running maximum is used, afterwards the oldest held peak.
TEST(SaturationProtector, UsesPeaksDelayedByTheRing) {
  SaturationProtector protector(20.0f, kSaturationThreshold);
  int frame = 0;
  auto speech = [&](float peak) {
    protector.analyze(1.0f, peak, -30.0f);  // a peak of -10 dBFS is exactly the headroom
    ++frame;
  };
  while (frame < 41) speech(-10.0f);
  // Louder peaks now, but the delay line still answers -10 dBFS: no attack.
  while (frame < 204) speech(0.0f);
  EXPECT_NEAR(protector.headroom_db(), 20.0f, 1e-3f);
  // The fifth push (frame 205) drops the -10 dBFS peak out of the ring.
  while (frame < 240) speech(0.0f);
  EXPECT_GT(protector.headroom_db(), 20.3f);
}

TEST(SaturationProtector, HeadroomStaysBetweenTwelveAndTwentyFiveDecibels) {
  struct Case {
    const char* name;
    float peak_dbfs;
    float bound;
  };
  const Case cases[] = {{"peaks far above the speech", 0.0f, 25.0f},
                        {"peaks at the speech level", -60.0f, 12.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaturationProtector protector(20.0f, kSaturationThreshold);
    for (int i = 0; i < 6000; ++i) {
      protector.analyze(1.0f, c.peak_dbfs, -60.0f);
      ASSERT_GE(protector.headroom_db(), 12.0f);
      ASSERT_LE(protector.headroom_db(), 25.0f);
    }
    EXPECT_EQ(protector.headroom_db(), c.bound);
  }
}

}  // namespace
