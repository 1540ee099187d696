// ERLE estimation: the start-up phase, the six-block accumulation, the bounds and edges
// of the subband estimate, the onset decay, the full-band quality, the signal-dependent
// section layout, and the estimates on a synthetic linear echo path.
#include <gtest/gtest.h>

#include <vector>

#include "linear_fixture.h"
#include "tambrel_aec3/erle_estimator.h"
#include "tambrel_aec3/fast_log2.h"

namespace tambrel_aec3 {
namespace {

using erle_estimator::ErleEstimator;
using erle_estimator::FullBandErleEstimator;
using erle_estimator::SignalDependentErleEstimator;
using erle_estimator::SubbandErleEstimator;

PowerSpectrum filled(float v) {
  PowerSpectrum s;
  s.fill(v);
  return s;
}

struct Inputs {
  PowerSpectrum x2 = filled(1e9f);
  std::vector<PowerSpectrum> y2{filled(100.0f)};
  std::vector<PowerSpectrum> e2{filled(1.0f)};
  bool converged[1] = {true};
};

TEST(ErleEstimatorTest, NothingChangesBeforeTheStartupPhaseEnds) {
  const EchoCanceller3Config config;
  ErleEstimator e(500, config, 1);
  testing::RenderHistory history(tambrel_simd::SimdBackend::vector4);
  const std::vector<std::vector<PowerSpectrum>> H2(1, std::vector<PowerSpectrum>(13));
  Inputs in;
  // Calls 500..505 accumulate six blocks, so the first update lands on call 505.
  for (int call = 1; call <= 504; ++call) {
    e.update(history.view(), H2, in.x2, in.y2, in.e2, in.converged);
    ASSERT_EQ(e.erle(false)[0][10], 1.0f) << call;
  }
  e.update(history.view(), H2, in.x2, in.y2, in.e2, in.converged);
  const float expected = 1.0f + 0.05f * (100.0f - 1.0f);  // above both bounds
  EXPECT_EQ(e.erle(false)[0][10], std::min(expected, 4.0f));
  EXPECT_EQ(e.erle(false)[0][40], 1.5f);
  EXPECT_EQ(e.erle_unbounded()[0][40], expected);
  EXPECT_EQ(e.erle(false)[0][0], e.erle(false)[0][1]);
  EXPECT_EQ(e.erle(false)[0][64], e.erle(false)[0][63]);
  // A reset without a delay change keeps the start-up count, one with restarts it.
  e.reset(false);
  EXPECT_EQ(e.erle(false)[0][10], 1.0f);
  EXPECT_EQ(e.blocks_since_reset(), 505u);
  e.reset(true);
  EXPECT_EQ(e.blocks_since_reset(), 0u);
}

TEST(ErleEstimatorTest, SubbandUpdatesOnlyFromConvergedBlocksAndNeverFallsOnWeakRender) {
  const EchoCanceller3Config config;
  struct Case {
    float x2;        // render power of every block
    float ratio;     // y2 / e2 of the updates after the first
    bool converged;
    float expected;  // bin 10 after two updates
  };
  const float first = std::min(1.0f + 0.05f * 3.0f, 4.0f);  // 1.15 after the first update
  const Case cases[] = {
      {1e9f, 3.0f, true, first + 0.05f * (3.0f - first)},  // rises by 5 % of the gap
      {1e9f, 1.0f, true, first + 0.1f * (1.0f - first)},   // falls by 10 %
      {1e6f, 1.0f, true, first},                           // weak render: no fall
      {1e6f, 3.0f, true, first + 0.05f * (3.0f - first)},  // weak render still rises
      {1e9f, 3.0f, false, 1.0f},                           // never converged
  };
  for (const Case& c : cases) {
    SubbandErleEstimator e(config, 1);
    const PowerSpectrum x2 = filled(c.x2);
    const std::vector<PowerSpectrum> e2{filled(1.0f)};
    const bool converged[1] = {c.converged};
    const std::vector<PowerSpectrum> y2_first{filled(4.0f)};
    for (int i = 0; i < 6; ++i) e.update(x2, y2_first, e2, converged);
    const std::vector<PowerSpectrum> y2{filled(c.ratio)};
    for (int i = 0; i < 6; ++i) e.update(x2, y2, e2, converged);
    EXPECT_NEAR(e.erle()[0][10], c.expected, 1e-5f) << c.x2 << " " << c.ratio;
  }
}

TEST(ErleEstimatorTest, OnsetCompensatedErleDecaysAfterTheHold) {
  const EchoCanceller3Config config;
  SubbandErleEstimator e(config, 1);
  const PowerSpectrum x2 = filled(1e9f);
  const std::vector<PowerSpectrum> y2{filled(400.0f)};
  const std::vector<PowerSpectrum> e2{filled(1.0f)};
  const bool yes[1] = {true};
  const bool no[1] = {false};
  for (int i = 0; i < 6; ++i) e.update(x2, y2, e2, yes);
  // The update block set the hold to 250 and it ran down by one in that same block.
  const float peak = e.erle_onset_compensated()[0][10];
  EXPECT_EQ(peak, 4.0f);
  for (int i = 0; i < 98; ++i) e.update(x2, y2, e2, no);  // hold 151
  EXPECT_EQ(e.erle_onset_compensated()[0][10], peak);
  e.update(x2, y2, e2, no);  // hold 150: first decay step
  EXPECT_FLOAT_EQ(e.erle_onset_compensated()[0][10], 0.97f * peak);
  for (int i = 0; i < 200; ++i) e.update(x2, y2, e2, no);
  EXPECT_EQ(e.erle_onset_compensated()[0][10], 1.0f);
  EXPECT_EQ(e.erle()[0][10], 4.0f);  // the plain estimate holds
}

TEST(ErleEstimatorTest, FullbandQualityLapsesAHundredBlocksAfterTheLastEstimate) {
  const EchoCanceller3Config config;
  FullBandErleEstimator e(config, 1);
  EXPECT_EQ(e.fullband_erle_log2(), fast_log2(1.001f));
  const PowerSpectrum x2 = filled(1e9f);  // 65e9 in total, above the threshold
  const std::vector<PowerSpectrum> e2{filled(1.0f)};
  const bool yes[1] = {true};
  const bool no[1] = {false};
  for (float ratio : {10.0f, 100.0f}) {
    const std::vector<PowerSpectrum> y2{filled(ratio)};
    for (int i = 0; i < 6; ++i) e.update(x2, y2, e2, yes);
  }
  ASSERT_TRUE(e.qualities()[0].has_value());
  EXPECT_EQ(*e.qualities()[0], 1.0f);  // the largest instantaneous value so far
  EXPECT_GT(e.fullband_erle_log2(), fast_log2(1.001f));
  const std::vector<PowerSpectrum> y2{filled(100.0f)};
  // The hold of 100 counts the estimating block itself.
  for (int i = 0; i < 98; ++i) e.update(x2, y2, e2, no);
  EXPECT_TRUE(e.qualities()[0].has_value());
  e.update(x2, y2, e2, no);
  EXPECT_FALSE(e.qualities()[0].has_value());
}

TEST(ErleEstimatorTest, SectionBoundariesDoubleFromTwoBlocks) {
  struct Case {
    std::uint64_t sections;
    std::uint64_t headroom_samples;
    std::vector<std::size_t> boundaries;
  };
  const Case cases[] = {
      {2, 32, {0, 2, 13}},
      {4, 32, {0, 2, 5, 8, 13}},
      {3, 128, {2, 4, 8, 13}},
  };
  for (const Case& c : cases) {
    EchoCanceller3Config config;
    config.delay.headroom_samples = c.headroom_samples;
    config.erle.num_sections = c.sections;
    const SignalDependentErleEstimator e(config, 1);
    const auto b = e.section_boundaries_blocks();
    EXPECT_EQ(std::vector<std::size_t>(b.begin(), b.end()), c.boundaries) << c.sections;
  }
}

TEST(ErleEstimatorTest, SignalDependentEstimatorCorrectsTheAverageAndLeavesBin64) {
  EchoCanceller3Config config;
  config.erle.num_sections = 2;
  ErleEstimator e(1, config, 1);
  ASSERT_TRUE(e.signal_dependent().has_value());
  testing::RenderHistory history(tambrel_simd::SimdBackend::vector4);
  Block block(1, 1);
  for (auto& v : block.view(0, 0)) v = 3000.0f;
  for (int i = 0; i < 20; ++i) history.push(block);
  // All echo power in the first section.
  std::vector<std::vector<PowerSpectrum>> H2(1, std::vector<PowerSpectrum>(13, filled(0.0f)));
  H2[0][0] = filled(1.0f);
  Inputs in;
  for (int i = 0; i < 300; ++i) {
    e.update(history.view(), H2, in.x2, in.y2, in.e2, in.converged);
  }
  // Bins 0..63 follow the (bounded) subband estimate; bin 64 stays at its reset value.
  EXPECT_EQ(e.erle(false)[0][10], e.subband().erle()[0][10]);
  EXPECT_EQ(e.erle(false)[0][64], 1.0f);
  EXPECT_EQ(e.erle_unbounded()[0][10], e.erle(false)[0][10]);
}

// ERLE on the synthetic echo path: the per-bin and full-band estimates leave their
// minimum once the filter has converged.
TEST(ErleEstimatorTest, EstimatesRiseOnALinearEchoPath) {
  const EchoCanceller3Config config;
  testing::LinearStage stage(tambrel_simd::SimdBackend::vector4, config);
  const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
  const auto scene = testing::make_scene(2500, h);
  for (std::size_t b = 0; b < 2500; ++b) {
    stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                  std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
  }
  const auto erle = stage.state.erle(false)[0];
  for (std::size_t k = 2; k < 30; ++k) EXPECT_GT(erle[k], 3.5f) << k;
  for (std::size_t k = 33; k < 63; ++k) EXPECT_GT(erle[k], 1.4f) << k;
  // log2 of the full-band ERLE: far above the minimum (the path leaves some 60 dB).
  EXPECT_GT(stage.state.fullband_erle_log2(), 10.0f);
  ASSERT_TRUE(stage.state.linear_filter_qualities()[0].has_value());
  std::printf("full-band ERLE %.1f dB, quality %.2f\n",
              3.0103 * stage.state.fullband_erle_log2(),
              *stage.state.linear_filter_qualities()[0]);
}

}  // namespace
}  // namespace tambrel_aec3
