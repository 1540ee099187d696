#include "tambrel/residual_echo_detector.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace tambrel::residual_echo_detector {
namespace {

std::vector<float> frame_of(float amplitude) { return std::vector<float>(160, amplitude); }

TEST(ResidualEchoDetector, FirstCaptureOnlyEmptiesTheRenderBuffer) {
  ResidualEchoDetector d;
  d.analyze_render_audio(frame_of(100.0f));
  d.analyze_render_audio(frame_of(100.0f));
  EXPECT_EQ(d.render_buffer_size(), 2u);
  d.analyze_capture_audio(frame_of(100.0f));
  EXPECT_EQ(d.render_buffer_size(), 0u);
  EXPECT_EQ(d.echo_likelihood(), 0.0f);
  EXPECT_EQ(d.reliability(), 0.0f);
  // Without render frames, captures change nothing.
  for (int i = 0; i < 10; ++i) d.analyze_capture_audio(frame_of(50.0f));
  EXPECT_EQ(d.reliability(), 0.0f);
  EXPECT_EQ(d.echo_likelihood_recent_max(), 0.0f);
}

TEST(ResidualEchoDetector, RenderBufferDropsTheOldestAfterThirtyFramesWithoutEmptying) {
  ResidualEchoDetector d;
  d.analyze_capture_audio(frame_of(1.0f));  // first call
  for (int i = 0; i < 29; ++i) d.analyze_render_audio(frame_of(1.0f));
  d.analyze_capture_audio(frame_of(1.0f));  // takes one: 28 left
  d.analyze_render_audio(frame_of(1.0f));   // counter reaches 30
  EXPECT_EQ(d.render_buffer_size(), 29u);
  d.analyze_render_audio(frame_of(1.0f));   // drops one, adds one
  EXPECT_EQ(d.render_buffer_size(), 29u);
}

TEST(ResidualEchoDetector, DelayedCopyOfRenderPowerApproachesTheReliability) {
  ResidualEchoDetector d;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> amp(10.0f, 1000.0f);
  std::deque<float> delayed(10, 0.0f);
  for (int i = 0; i < 4000; ++i) {
    const float a = amp(rng);
    d.analyze_render_audio(frame_of(a));
    delayed.push_back(a);
    d.analyze_capture_audio(frame_of(delayed.front()));
    delayed.pop_front();
    ASSERT_LE(d.echo_likelihood(), 1.0f);
  }
  EXPECT_GT(d.reliability(), 0.98f);
  EXPECT_GT(d.echo_likelihood(), 0.8f * d.reliability());
  EXPECT_GE(d.echo_likelihood_recent_max(), d.echo_likelihood() * 0.99f);

  d.reset();
  EXPECT_EQ(d.echo_likelihood(), 0.0f);
  EXPECT_EQ(d.reliability(), 0.0f);
  EXPECT_EQ(d.echo_likelihood_recent_max(), 0.0f);
  EXPECT_EQ(d.render_buffer_size(), 0u);
}

TEST(ResidualEchoDetector, UnrelatedCaptureStaysUnlikely) {
  ResidualEchoDetector d;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> amp(10.0f, 1000.0f);
  for (int i = 0; i < 3000; ++i) {
    d.analyze_render_audio(frame_of(amp(rng)));
    d.analyze_capture_audio(frame_of(amp(rng)));
  }
  EXPECT_LT(d.echo_likelihood(), 0.5f);
}

}  // namespace
}  // namespace tambrel::residual_echo_detector
