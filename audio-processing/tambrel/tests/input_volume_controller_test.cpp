#include "tambrel/input_volume_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "tambrel/audio_buffer.h"

namespace {

using tambrel::audio_buffer::AudioBuffer;
using tambrel::input_volume_controller::InputVolumeController;
using tambrel::input_volume_controller::InputVolumeControllerConfig;
using tambrel::input_volume_controller::kGainMapDb;

constexpr std::size_t kFrames = 160;

// A 16 kHz mono capture buffer whose frame has `clipped` full-scale samples.
struct Capture {
  AudioBuffer buffer{16000, 1, 16000, 1, 16000};
  void fill(std::size_t clipped, float level = 1000.0f) {
    auto samples = buffer.channel(0);
    for (std::size_t i = 0; i < kFrames; ++i) {
      samples[i] = i < clipped ? (i % 2 == 0 ? 32767.0f : -32768.0f) : level;
    }
  }
};

// Runs one frame: analysis with the applied volume, then the recommendation.
std::optional<int> frame(InputVolumeController& controller, Capture& capture, int applied,
                         float speech_probability = 0.0f,
                         std::optional<float> speech_level = std::nullopt) {
  controller.analyze_input_audio(applied, capture.buffer);
  return controller.recommend_input_volume(speech_probability, speech_level);
}

InputVolumeController make_controller(InputVolumeControllerConfig config = {}) {
  InputVolumeController controller(1, config);
  controller.initialize();
  return controller;
}

TEST(InputVolumeController, FirstRecommendationRaisesALowVolumeToTheMinimum) {
  auto controller = make_controller();
  Capture capture;
  capture.fill(0);
  EXPECT_FALSE(controller.recommend_input_volume(1.0f, -40.0f).has_value());  // no applied volume
  EXPECT_EQ(frame(controller, capture, 10), 20);
}

TEST(InputVolumeController, ClippingLowersTheVolumeAndTheMaximum) {
  struct Case {
    const char* name;
    int volume;
    std::size_t clipped_samples;
    int expected_volume;
    int expected_max;
  };
  const Case cases[] = {
      {"above 10 % clipped", 120, 17, 105, 240},
      {"exactly 10 % is not clipping", 120, 16, 120, 255},
      {"not below the minimum after clipping", 80, 40, 70, 240},
      {"at the minimum after clipping", 70, 40, 70, 240},
      {"below the minimum after clipping", 60, 40, 60, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = make_controller();
    Capture capture;
    capture.fill(0);
    ASSERT_EQ(frame(controller, capture, c.volume), c.volume);
    capture.fill(c.clipped_samples);
    EXPECT_EQ(frame(controller, capture, c.volume), c.expected_volume);
    EXPECT_EQ(controller.channel(0).max_input_volume(), c.expected_max);
  }
}

TEST(InputVolumeController, WaitsAfterAClippingReaction) {
  auto controller = make_controller();
  Capture capture;
  capture.fill(0);
  ASSERT_EQ(frame(controller, capture, 120), 120);
  capture.fill(80);
  int volume = 120;
  volume = *frame(controller, capture, volume);
  EXPECT_EQ(volume, 105);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(*frame(controller, capture, volume), 105) << i;
  EXPECT_EQ(frame(controller, capture, volume), 90);
  EXPECT_EQ(controller.channel(0).max_input_volume(), 225);
}

// From volume 128 (31 dB) the volume walks the map until its gain moved by the error.
TEST(InputVolumeController, MovesTowardsTheTargetRange) {
  struct Case {
    const char* name;
    int volume;
    float speech_probability;
    std::optional<float> speech_level;
    int expected;
  };
  const Case cases[] = {
      {"-40 dBFS: +10 dB", 128, 1.0f, -40.0f, 164},
      {"0 dBFS: -18 dB clamped to -15", 128, 1.0f, 0.0f, 82},
      {"inside the range", 128, 1.0f, -25.0f, 128},
      {"error rounds to 0", 128, 1.0f, -30.4f, 128},
      {"error rounds half away from zero", 128, 1.0f, -31.5f, 134},
      {"stops at 255", 250, 1.0f, -40.0f, 255},
      {"no speech", 128, 0.4f, -40.0f, 128},
      {"no confident level", 128, 1.0f, std::nullopt, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = make_controller();
    Capture capture;
    capture.fill(0);
    // The first frame only validates the volume.
    ASSERT_EQ(frame(controller, capture, c.volume, c.speech_probability, c.speech_level), c.volume);
    EXPECT_EQ(frame(controller, capture, c.volume, c.speech_probability, c.speech_level),
              c.expected);
  }
  EXPECT_EQ(kGainMapDb[164] - kGainMapDb[128], 10);
  EXPECT_EQ(kGainMapDb[163] - kGainMapDb[128], 9);
}

TEST(InputVolumeController, TakesAVolumeFarFromItsRecommendationAsSetByHand) {
  auto controller = make_controller();
  Capture capture;
  capture.fill(0);
  ASSERT_EQ(frame(controller, capture, 150, 1.0f, -40.0f), 150);
  EXPECT_EQ(frame(controller, capture, 200, 1.0f, -40.0f), 200);  // not moved
  EXPECT_EQ(controller.channel(0).last_recommended_input_volume(), 200);
  // From there the usual steps resume: 50 dB + 10 dB is volume 239.
  EXPECT_EQ(frame(controller, capture, 200, 1.0f, -40.0f), 239);
}

TEST(InputVolumeController, PredictedClippingLowersTheVolumeBeforeItClips) {
  InputVolumeControllerConfig config;
  config.enable_clipping_predictor = true;
  auto controller = make_controller(config);
  ASSERT_TRUE(controller.has_clipping_predictor());
  Capture capture;
  auto peaky = [&] {
    auto s = capture.buffer.channel(0);
    for (std::size_t i = 0; i < kFrames; ++i) s[i] = i % 20 == 0 ? 32000.0f : 2000.0f;
  };
  auto square = [&] {
    auto s = capture.buffer.channel(0);
    for (std::size_t i = 0; i < kFrames; ++i) s[i] = (i / 8) % 2 == 0 ? 32000.0f : -32000.0f;
  };
  int volume = 120;
  for (int i = 0; i < 5; ++i) {
    peaky();
    volume = *frame(controller, capture, volume);
  }
  for (int i = 0; i < 4; ++i) {
    square();
    ASSERT_EQ(*frame(controller, capture, volume), 120) << i;  // reference not full yet
  }
  square();
  EXPECT_EQ(frame(controller, capture, volume), 105);
}

TEST(InputVolumeController, ClippingInAnyChannelCounts) {
  InputVolumeController controller(2, InputVolumeControllerConfig{});
  controller.initialize();
  AudioBuffer buffer(16000, 2, 16000, 2, 16000);
  std::fill(buffer.channel(0).begin(), buffer.channel(0).end(), 0.0f);
  std::fill(buffer.channel(1).begin(), buffer.channel(1).end(), 0.0f);
  controller.analyze_input_audio(100, buffer);
  EXPECT_EQ(controller.recommend_input_volume(0.0f, std::nullopt), 100);
  std::fill(buffer.channel(1).begin(), buffer.channel(1).end(), 32767.0f);
  controller.analyze_input_audio(100, buffer);
  EXPECT_EQ(controller.recommend_input_volume(0.0f, std::nullopt), 85);
  EXPECT_EQ(controller.channel(0).last_recommended_input_volume(), 85);
}

}  // namespace
