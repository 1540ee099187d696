// The echo path state: echo saturation, transparency detectors, the initial phase, the
// usable linear estimate across echo path changes, the direct-path delay and the ERL on
// a synthetic echo path, and the filter analyzer's pass over the filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "linear_fixture.h"
#include "tambrel_aec3/aec_state.h"
#include "tambrel_aec3/erl_estimator.h"
#include "tambrel_aec3/filter_analyzer.h"

namespace tambrel_aec3 {
namespace {

using aec_state::AecState;
using tambrel_simd::SimdBackend;

// Zero filters and outputs for driving the state without a subtractor.
struct Idle {
  std::vector<std::vector<PowerSpectrum>> H2{std::vector<PowerSpectrum>(12)};
  std::vector<std::vector<float>> h{std::vector<float>(12 * kBlockSize, 0.0f)};
  std::vector<PowerSpectrum> e2{PowerSpectrum{}};
  std::vector<PowerSpectrum> y2{PowerSpectrum{}};
  std::vector<SubtractorOutput> outputs{SubtractorOutput{}};

  void update(AecState& state, const RenderBuffer& rb) {
    state.update(std::nullopt, H2, h, rb, e2, y2, outputs);
  }
};

TEST(AecStateTest, EchoSaturationFromTheRenderPeakWithoutAUsableLinearEstimate) {
  struct Case {
    float peak;
    bool capture_saturated;
    bool echo_saturated;
  };
  for (const Case c : {Case{3200.0f, true, false}, Case{3201.0f, true, true},
                       Case{30000.0f, false, false}}) {
    const EchoCanceller3Config config;
    AecState state(config, 1);
    testing::RenderHistory history(SimdBackend::vector4);
    Block block(1, 1);
    block.view(0, 0)[17] = -c.peak;
    history.push(block);
    state.set_capture_saturation(c.capture_saturated);
    Idle idle;
    idle.update(state, history.view());
    EXPECT_FALSE(state.usable_linear_estimate());
    EXPECT_EQ(state.saturated_echo(), c.echo_saturated) << c.peak;
  }
}

TEST(AecStateTest, TransparencyDetectorFollowsTheConfiguration) {
  struct Case {
    bool bounded_erl;
    bool probabilistic;
    int variant;  // -1 none, 0 probabilistic, 1 counting
  };
  for (const Case c : {Case{true, true, -1}, Case{false, true, 0}, Case{false, false, 1}}) {
    EchoCanceller3Config config;
    config.ep_strength.bounded_erl = c.bounded_erl;
    config.use_probabilistic_transparency_detector = c.probabilistic;
    const AecState state(config, 1);
    ASSERT_EQ(state.transparency().has_value(), c.variant >= 0);
    if (c.variant >= 0) {
      EXPECT_EQ(static_cast<int>(state.transparency()->index()), c.variant);
    }
    EXPECT_FALSE(state.transparent_mode_active());
  }
}

// Strong render and no echo at all: the counting detector turns transparent after more
// than 1500 strong blocks, a delay change clears it from the next update, and the
// probabilistic detector without coarse convergence turns transparent as well.
TEST(AecStateTest, TransparentModeWithoutEcho) {
  for (const bool probabilistic : {false, true}) {
    EchoCanceller3Config config;
    config.use_probabilistic_transparency_detector = probabilistic;
    AecState state(config, 1);
    testing::RenderHistory history(SimdBackend::vector4);
    Block block(1, 1);
    for (auto& v : block.view(0, 0)) v = 1000.0f;
    Idle idle;
    std::size_t first_active = 0;
    for (std::size_t b = 1; b <= 1600 && first_active == 0; ++b) {
      history.push(block);
      idle.update(state, history.view());
      if (state.transparent_mode_active()) first_active = b;
    }
    if (probabilistic) {
      EXPECT_GT(first_active, 0u);
    } else {
      EXPECT_EQ(first_active, 1501u);
    }
    EXPECT_FALSE(state.usable_linear_estimate());
    state.handle_echo_path_change({false, false, DelayAdjustment::NewDelay});
    history.push(block);
    idle.update(state, history.view());
    EXPECT_FALSE(state.transparent_mode_active()) << probabilistic;
  }
}

TEST(AecStateTest, InitialPhaseEndsAfterEnoughStrongRenderBlocks) {
  struct Case {
    bool conservative;
    std::size_t blocks;
  };
  for (const Case c : {Case{false, 625}, Case{true, 1250}}) {
    EchoCanceller3Config config;
    config.filter.conservative_initial_phase = c.conservative;
    AecState state(config, 1);
    testing::RenderHistory history(SimdBackend::vector4);
    Block loud(1, 1);
    for (auto& v : loud.view(0, 0)) v = 1000.0f;
    const Block quiet(1, 1);
    Idle idle;
    std::size_t triggered_at = 0;
    std::size_t strong = 0;
    for (std::size_t b = 0; strong < c.blocks + 5; ++b) {
      // Every third block is silent and does not count.
      const bool is_loud = b % 3 != 0;
      history.push(is_loud ? loud : quiet);
      idle.update(state, history.view());
      if (is_loud) ++strong;
      if (state.transition_triggered()) {
        EXPECT_EQ(triggered_at, 0u);
        triggered_at = strong;
      }
    }
    EXPECT_EQ(triggered_at, c.blocks);
    EXPECT_FALSE(state.initial_state());
    state.handle_echo_path_change({false, false, DelayAdjustment::BufferFlush});
    EXPECT_TRUE(state.initial_state());
  }
}

TEST(AecStateTest, ErlHoldsWithoutConvergedFilterAndFollowsTheEchoPowerAfterIt) {
  erl_estimator::ErlEstimator erl(500);
  PowerSpectrum x2;
  x2.fill(1e9f);
  PowerSpectrum y2;
  y2.fill(1e8f);
  const std::vector<PowerSpectrum> render{x2};
  const std::vector<PowerSpectrum> capture{y2};
  const bool no[1] = {false};
  const bool yes[1] = {true};
  for (int i = 0; i < 600; ++i) erl.update(no, render, capture);
  EXPECT_EQ(erl.erl_time_domain(), 1000.0f);
  // The start-up count advanced while nothing converged: the next block updates.
  erl.update(yes, render, capture);
  EXPECT_FLOAT_EQ(erl.erl_time_domain(), 1000.0f + 0.1f * (0.1f - 1000.0f));
  for (int i = 0; i < 200; ++i) erl.update(yes, render, capture);
  EXPECT_NEAR(erl.erl_time_domain(), 0.1f, 1e-3f);
}

// The whole linear stage on white noise through a room response with its direct path
// 100 samples (one block and a bit) behind the render.
TEST(AecStateTest, FindsTheDirectPathAndAUsableLinearEstimateOnALinearEchoPath) {
  const EchoCanceller3Config config;
  testing::LinearStage stage(SimdBackend::vector4, config);
  const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
  const auto scene = testing::make_scene(2000, h);
  std::size_t usable_from = 0;
  for (std::size_t b = 0; b < 2000; ++b) {
    stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                  std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
    if (usable_from == 0 && stage.state.usable_linear_estimate()) usable_from = b;
  }
  std::printf("usable from block %zu, ERL %.3f, filter delay %d blocks\n", usable_from,
              stage.state.erl_time_domain(), stage.state.min_direct_path_filter_delay());
  // Every block is active: the estimate is usable from the 101st block on.
  EXPECT_EQ(usable_from, 100u);
  EXPECT_TRUE(stage.state.usable_linear_estimate());
  EXPECT_FALSE(stage.state.transparent_mode_active());
  EXPECT_FALSE(stage.state.saturated_echo());
  EXPECT_EQ(stage.state.min_direct_path_filter_delay(), 1);
  EXPECT_TRUE(stage.state.filter_analyzer().consistent(0));
  EXPECT_EQ(stage.state.filter_length_blocks(), 13u);
  // The ERL falls from its start value toward the echo power over the render power.
  EXPECT_LT(stage.state.erl_time_domain(), 2.0f);
  EXPECT_GT(stage.state.erl_time_domain(), 0.05f);
  EXPECT_EQ(stage.state.reverb_decay(false), 0.83f);

  struct Case {
    EchoPathChange change;
    bool usable_after;
  };
  for (const Case c : {Case{{true, false, DelayAdjustment::None}, true},
                       Case{{false, false, DelayAdjustment::NewDelay}, false}}) {
    stage.state.handle_echo_path_change(c.change);
    EXPECT_EQ(stage.state.usable_linear_estimate(), c.usable_after);
  }
}

TEST(FilterAnalyzerTest, RegionWalksTheFilterABlockAtATime) {
  const EchoCanceller3Config config;
  filter_analyzer::FilterAnalyzer analyzer(config, 1);
  testing::RenderHistory history(SimdBackend::vector4);
  Block block(1, 1);
  history.push(block);
  std::vector<std::vector<float>> h{std::vector<float>(13 * kBlockSize, 0.0f)};
  h[0][300] = 1.0f;
  std::vector<std::pair<std::size_t, std::size_t>> regions;
  for (int i = 0; i < 28; ++i) {
    analyzer.update(h, history.view());
    regions.emplace_back(analyzer.region_start(), analyzer.region_end());
  }
  // The first pass starts just after the initial region 0..0, then passes are aligned.
  EXPECT_EQ(regions[0], std::make_pair(std::size_t{1}, std::size_t{64}));
  EXPECT_EQ(regions[13], std::make_pair(std::size_t{0}, std::size_t{63}));
  EXPECT_EQ(regions[14], std::make_pair(std::size_t{64}, std::size_t{127}));
  EXPECT_EQ(regions[12], std::make_pair(std::size_t{769}, std::size_t{831}));
  EXPECT_EQ(regions[25], std::make_pair(std::size_t{768}, std::size_t{831}));
  EXPECT_EQ(regions[26], std::make_pair(std::size_t{0}, std::size_t{63}));
  EXPECT_EQ(analyzer.filter_delays_blocks()[0], 300 / 64);
  EXPECT_TRUE(analyzer.peak_stands_out(0));
  EXPECT_EQ(analyzer.filter_length_blocks(), 13u);
  analyzer.reset();
  EXPECT_EQ(analyzer.filter_delays_blocks()[0], 0);
  EXPECT_FALSE(analyzer.peak_stands_out(0));
}

}  // namespace
}  // namespace tambrel_aec3
