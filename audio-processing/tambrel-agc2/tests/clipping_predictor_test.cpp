#include "tambrel_agc2/clipping_predictor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "base/log/testing/capture_sink.h"
#include "base/testing/allocation_counter.h"
#include "tambrel_agc2/clipping_predictor_level_buffer.h"

namespace {

using tambrel_agc2::clipping_predictor::ClippingPeakPredictor;
using tambrel_agc2::clipping_predictor::ClippingPredictor;
using tambrel_agc2::clipping_predictor::ClippingPredictorConfig;
using tambrel_agc2::clipping_predictor::ClippingPredictorMode;
using tambrel_agc2::clipping_predictor::create_clipping_predictor;
using tambrel_agc2::clipping_predictor::kGainMapDb;
using tambrel_agc2::clipping_predictor_level_buffer::ClippingPredictorLevelBuffer;

constexpr std::size_t kFrame = 480;

// Mostly quiet with a few full-scale peaks: a high crest factor, like speech.
std::vector<float> peaky_frame() {
  std::vector<float> f(kFrame, 2000.0f);
  for (std::size_t i = 0; i < kFrame; i += 60) f[i] = 32000.0f;
  return f;
}
std::vector<float> square_frame(float amplitude) {
  std::vector<float> f(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) f[i] = (i / 24) % 2 == 0 ? amplitude : -amplitude;
  return f;
}
std::vector<float> sine_frame(float amplitude, std::size_t frame) {
  std::vector<float> f(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) {
    f[i] =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                static_cast<double>(frame * kFrame + i) / 48000.0));
  }
  return f;
}

void analyze(ClippingPredictor& predictor, const std::vector<float>& frame) {
  std::array<std::span<const float>, 1> channels = {frame};
  predictor.analyze(channels);
}

ClippingPredictor event_predictor() {
  ClippingPredictorConfig config;
  config.enabled = true;
  return *create_clipping_predictor(1, config);
}

TEST(ClippingPredictor, FactoryFollowsTheConfiguration) {
  ClippingPredictorConfig config;
  EXPECT_FALSE(create_clipping_predictor(1, config).has_value());
  config.enabled = true;
  EXPECT_TRUE(create_clipping_predictor(1, config)->is_event_predictor());
  config.mode = ClippingPredictorMode::adaptive_step_clipping_peak_prediction;
  EXPECT_FALSE(create_clipping_predictor(1, config)->is_event_predictor());
  config.mode = ClippingPredictorMode::fixed_step_clipping_peak_prediction;
  EXPECT_FALSE(create_clipping_predictor(1, config)->is_event_predictor());
}

TEST(ClippingPredictor, EventPredictorDecisions) {
  struct Case {
    const char* name;
    int reference_frames;  // peaky frames first
    int window_frames;     // then square frames near full scale
    int level;
    std::optional<int> step;
  };
  const Case cases[] = {
      {"crest factor drops near full scale", 5, 5, 80, 10},
      {"step clamped at the minimum only when needed", 5, 5, 120, 15},
      {"level at the minimum after clipping", 5, 5, 70, std::nullopt},
      {"reference window not yet filled", 4, 5, 80, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto predictor = event_predictor();
    for (int i = 0; i < c.reference_frames; ++i) analyze(predictor, peaky_frame());
    for (int i = 0; i < c.window_frames; ++i) analyze(predictor, square_frame(32000.0f));
    EXPECT_EQ(predictor.estimate_clipped_level_step(0, c.level, 15, 70, 255), c.step);
  }
}

TEST(ClippingPredictor, EventPredictorStaysQuietOnSteadySignalsAndAfterReset) {
  auto predictor = event_predictor();
  for (std::size_t f = 0; f < 50; ++f) {
    analyze(predictor, sine_frame(32700.0f, f));
    ASSERT_FALSE(predictor.estimate_clipped_level_step(0, 200, 15, 70, 255).has_value()) << f;
  }
  // A quiet square after peaky frames: the crest factor drops but the peaks stay low.
  for (int i = 0; i < 5; ++i) analyze(predictor, peaky_frame());
  for (int i = 0; i < 5; ++i) analyze(predictor, square_frame(20000.0f));
  EXPECT_FALSE(predictor.estimate_clipped_level_step(0, 200, 15, 70, 255).has_value());

  for (int i = 0; i < 5; ++i) analyze(predictor, peaky_frame());
  for (int i = 0; i < 5; ++i) analyze(predictor, square_frame(32000.0f));
  EXPECT_TRUE(predictor.estimate_clipped_level_step(0, 200, 15, 70, 255).has_value());
  predictor.reset();
  EXPECT_FALSE(predictor.estimate_clipped_level_step(0, 200, 15, 70, 255).has_value());
}

// A reference crest factor of -10·log10(174/480) = 4.41 dB and a window at 32000
// (-0.21 dBFS) project the peak to +4.2 dBFS: a 5 dB cut, so from volume 128 (31 dB)
// down to 112, the highest volume at 26 dB or less.
TEST(ClippingPredictor, PeakPredictorProjectsThePeak) {
  std::vector<float> reference(kFrame, 0.0f);
  for (std::size_t i = 0; i < 174; ++i) reference[i] = 32767.0f;
  const std::vector<float> window(kFrame, 32000.0f);
  struct Case {
    const char* name;
    bool adaptive;
    int level;
    int default_step;
    std::optional<int> step;
  };
  const Case cases[] = {
      {"adaptive step from the map", true, 128, 2, 16},
      {"adaptive step at least the default", true, 128, 20, 20},
      {"fixed step", false, 128, 2, 2},
      {"adaptive step bounded by the minimum", true, 80, 2, 10},
      {"level at the minimum", true, 70, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClippingPredictor predictor(ClippingPeakPredictor(1, 5, 5, 5, -1, c.adaptive));
    for (int i = 0; i < 5; ++i) analyze(predictor, reference);
    for (int i = 0; i < 5; ++i) analyze(predictor, window);
    EXPECT_EQ(predictor.estimate_clipped_level_step(0, c.level, c.default_step, 70, 255), c.step);
  }
}

TEST(ClippingPredictor, AnalyzeDoesNotAllocate) {
  auto predictor = event_predictor();
  const auto frame = square_frame(1000.0f);
  std::array<std::span<const float>, 1> channels = {frame};
  const auto before = base::testing::allocation_count();
  for (int i = 0; i < 30; ++i) {
    predictor.analyze(channels);
    (void)predictor.estimate_clipped_level_step(0, 100, 15, 70, 255);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
}

TEST(ClippingPredictor, GainMapFollowsItsRule) {
  for (int v = 0; v < 256; ++v) {
    const double rule = 0.25 * v + 1.75 * (1.0 - std::exp(-v * 8.0 / 256.0)) / (8.0 / 256.0) - 56.0;
    EXPECT_EQ(kGainMapDb[static_cast<std::size_t>(v)], static_cast<int>(std::lround(rule))) << v;
  }
}

TEST(ClippingPredictorLevelBuffer, CapacityAndWindows) {
  base::log::testing::CaptureSink sink;
  EXPECT_EQ(ClippingPredictorLevelBuffer(0).capacity(), 1);
  EXPECT_FALSE(sink.contains("exceeds the maximum allowed capacity"));
  EXPECT_EQ(ClippingPredictorLevelBuffer(101).capacity(), 101);
  EXPECT_TRUE(sink.contains(
      "[agc]: ClippingPredictorLevelBuffer exceeds the maximum allowed capacity. Capacity: 101"));

  ClippingPredictorLevelBuffer buffer(3);
  EXPECT_FALSE(buffer.compute_partial_metrics(0, 1).has_value());
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) buffer.push({v, 10.0f * v});  // 1 is overwritten
  const auto latest_two = buffer.compute_partial_metrics(0, 2);
  ASSERT_TRUE(latest_two.has_value());
  EXPECT_EQ(*latest_two, (tambrel_agc2::clipping_predictor_level_buffer::Level{3.5f, 40.0f}));
  EXPECT_EQ(buffer.compute_partial_metrics(2, 1)->average, 2.0f);
  EXPECT_FALSE(buffer.compute_partial_metrics(2, 2).has_value());
}

}  // namespace
