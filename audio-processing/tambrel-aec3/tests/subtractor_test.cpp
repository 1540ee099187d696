// The subtractor on a synthetic linear echo path: start-up, convergence of both
// filters, the coarse filter re-seeding, echo path changes, the arithmetic variants and
// the absence of allocation per block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "linear_fixture.h"
#include "tambrel_aec3/subtractor.h"

namespace tambrel_aec3 {
namespace {

using tambrel_simd::SimdBackend;
using testing::LinearStage;

constexpr std::size_t kBlocks = 2500;

struct SceneRun {
  std::vector<float> y2_per_block;
  std::vector<float> e2_refined_per_block;
  std::vector<float> e2_coarse_per_block;
};

SceneRun run_scene(LinearStage& stage, const testing::EchoScene& scene, std::size_t blocks) {
  SceneRun r;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::span<const float> x(scene.render.data() + b * kBlockSize, kBlockSize);
    const std::span<const float> y(scene.capture.data() + b * kBlockSize, kBlockSize);
    stage.process(x, y);
    r.y2_per_block.push_back(stage.outputs[0].y2);
    r.e2_refined_per_block.push_back(stage.outputs[0].e2_refined);
    r.e2_coarse_per_block.push_back(stage.outputs[0].e2_coarse);
  }
  return r;
}

double erle_db(const std::vector<float>& y2, const std::vector<float>& e2, std::size_t from,
               std::size_t to) {
  double ys = 0.0;
  double es = 0.0;
  for (std::size_t b = from; b < to; ++b) {
    ys += y2[b];
    es += e2[b];
  }
  return testing::energy_db_ratio(ys, es);
}

TEST(SubtractorTest, StartsWithZeroPredictionsAndNoAdaptationForTheFirstPartitions) {
  const EchoCanceller3Config config;
  LinearStage stage(SimdBackend::vector4, config);
  const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
  const auto scene = testing::make_scene(20, h);
  for (std::size_t b = 0; b < 12; ++b) {
    stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                  std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
    const auto& out = stage.outputs[0];
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      ASSERT_EQ(out.s_refined[n], 0.0f) << b;
      ASSERT_EQ(out.s_coarse[n], 0.0f) << b;
      ASSERT_EQ(out.e_refined[n], scene.capture[b * kBlockSize + n]) << b;
      ASSERT_EQ(out.e_coarse[n], scene.capture[b * kBlockSize + n]) << b;
    }
  }
  // The 13th block is the first with a non-zero gain; its prediction follows.
  stage.process(std::span(scene.render).subspan(12 * kBlockSize, kBlockSize),
                std::span(scene.capture).subspan(12 * kBlockSize, kBlockSize));
  EXPECT_EQ(stage.outputs[0].s2_refined, 0.0f);
  stage.process(std::span(scene.render).subspan(13 * kBlockSize, kBlockSize),
                std::span(scene.capture).subspan(13 * kBlockSize, kBlockSize));
  EXPECT_GT(stage.outputs[0].s2_refined, 0.0f);
  EXPECT_GT(stage.outputs[0].s2_coarse, 0.0f);
}

// White noise through a known room response: both filters cancel the echo, the refined
// one by at least 20 dB once converged.
TEST(SubtractorTest, ConvergesOnALinearEchoPath) {
  struct Case {
    std::size_t delay;
    float gain;
    float tail_time_constant;
  };
  for (const Case c : {Case{100, 0.5f, 60.0f}, Case{20, 1.0f, 30.0f}, Case{400, 0.2f, 80.0f}}) {
    const EchoCanceller3Config config;
    LinearStage stage(SimdBackend::vector4, config);
    const auto h = testing::room_response(c.delay, c.gain, c.tail_time_constant, 300);
    const auto scene = testing::make_scene(kBlocks, h);
    const SceneRun r = run_scene(stage, scene, kBlocks);
    const double refined = erle_db(r.y2_per_block, r.e2_refined_per_block, kBlocks - 250, kBlocks);
    const double coarse = erle_db(r.y2_per_block, r.e2_coarse_per_block, kBlocks - 250, kBlocks);
    const double early = erle_db(r.y2_per_block, r.e2_refined_per_block, 0, 12);
    std::printf("delay %zu: refined ERLE %.1f dB, coarse %.1f dB; per second:", c.delay, refined,
                coarse);
    for (std::size_t from = 0; from < kBlocks; from += 250) {
      std::printf(" %.1f", erle_db(r.y2_per_block, r.e2_refined_per_block, from, from + 250));
    }
    std::printf("\n");
    EXPECT_NEAR(early, 0.0, 1e-6) << c.delay;
    EXPECT_GE(refined, 20.0) << c.delay;
    EXPECT_GE(coarse, 10.0) << c.delay;
    // The steady filter size is reached after the initial phase.
    EXPECT_EQ(stage.subtractor.refined_filter(0).size_partitions(), 13u) << c.delay;
    EXPECT_EQ(stage.subtractor.coarse_filter(0).size_partitions(), 13u) << c.delay;
  }
}

// With a frozen coarse step the coarse filter changes only by re-seeding: its error is the
// capture until the refined error has been the smaller one in five consecutive blocks,
// and from the next block on it predicts about as well as the refined filter.
TEST(SubtractorTest, CoarseFilterTakesTheRefinedFilterAfterFiveBlocksBehind) {
  EchoCanceller3Config config;
  config.filter.coarse.step = 0.0f;
  config.filter.coarse_initial.step = 0.0f;
  LinearStage stage(SimdBackend::vector4, config);
  const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
  const auto scene = testing::make_scene(600, h);
  std::size_t behind = 0;
  std::optional<std::size_t> reseed_block;
  for (std::size_t b = 0; b < 600 && !reseed_block; ++b) {
    stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                  std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
    const auto& out = stage.outputs[0];
    ASSERT_EQ(out.s2_coarse, 0.0f) << b;
    behind = out.e2_refined < out.e2_coarse ? behind + 1 : 0;
    if (behind == 5) reseed_block = b;
  }
  ASSERT_TRUE(reseed_block.has_value());
  const std::size_t next = *reseed_block + 1;
  stage.process(std::span(scene.render).subspan(next * kBlockSize, kBlockSize),
                std::span(scene.capture).subspan(next * kBlockSize, kBlockSize));
  const auto& o = stage.outputs[0];
  EXPECT_GT(o.s2_coarse, 0.0f);
  float diff = 0.0f;
  for (std::size_t n = 0; n < kBlockSize; ++n) {
    diff += (o.s_coarse[n] - o.s_refined[n]) * (o.s_coarse[n] - o.s_refined[n]);
  }
  std::printf("reseed at block %zu: prediction difference %.4f of the refined energy\n",
              *reseed_block, diff / o.s2_refined);
  EXPECT_LT(diff, 0.05f * o.s2_refined);
}

TEST(SubtractorTest, EchoPathChangeRestoresInitialSettingsAndKeepsCountersOnGainChange) {
  struct Case {
    EchoPathChange change;
    bool counters_restart;
    bool settings_reset;
  };
  const Case cases[] = {
      {{false, false, DelayAdjustment::NewDelay}, true, true},
      {{true, false, DelayAdjustment::NewDelay}, false, true},
      {{false, false, DelayAdjustment::BufferFlush}, true, true},
      {{true, false, DelayAdjustment::None}, false, false},
  };
  for (const Case& c : cases) {
    const EchoCanceller3Config config;
    LinearStage stage(SimdBackend::vector4, config);
    const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
    const auto scene = testing::make_scene(900, h);
    run_scene(stage, scene, 900);
    ASSERT_EQ(stage.subtractor.refined_filter(0).size_partitions(), 13u);
    const std::uint64_t calls_before = stage.subtractor.refined_gain(0).calls();
    stage.subtractor.handle_echo_path_change(c.change);
    const auto& gain = stage.subtractor.refined_gain(0);
    if (c.settings_reset) {
      EXPECT_EQ(stage.subtractor.refined_filter(0).size_partitions(), 12u);
      EXPECT_EQ(stage.subtractor.coarse_filter(0).size_partitions(), 12u);
      EXPECT_EQ(gain.current_settings(), config.filter.refined_initial);
      EXPECT_EQ(stage.subtractor.coarse_gain(0).current_settings(), config.filter.coarse_initial);
      for (const float f : gain.filter_error()) EXPECT_EQ(f, 10000.0f);
    } else {
      EXPECT_EQ(stage.subtractor.refined_filter(0).size_partitions(), 13u);
      EXPECT_EQ(gain.current_settings(), config.filter.refined);
    }
    if (c.counters_restart) {
      EXPECT_EQ(gain.calls(), 0u);
      EXPECT_EQ(gain.excited_blocks(), 1000u);
    } else {
      EXPECT_EQ(gain.calls(), calls_before);
    }
  }
}

TEST(SubtractorTest, VectorAndScalarVariantsAgreeWithinRounding) {
  const EchoCanceller3Config config;
  LinearStage vec(SimdBackend::vector4, config);
  LinearStage sca(SimdBackend::scalar, config);
  const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
  const auto scene = testing::make_scene(800, h);
  double max_rel = 0.0;
  for (std::size_t b = 0; b < 800; ++b) {
    const auto x = std::span(scene.render).subspan(b * kBlockSize, kBlockSize);
    const auto y = std::span(scene.capture).subspan(b * kBlockSize, kBlockSize);
    vec.process(x, y);
    sca.process(x, y);
    const auto& a = vec.outputs[0];
    const auto& s = sca.outputs[0];
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      const double scale = std::max(1.0, std::sqrt(static_cast<double>(a.y2) / 64.0));
      max_rel = std::max(max_rel, std::fabs(a.e_refined[n] - s.e_refined[n]) / scale);
      max_rel = std::max(max_rel, std::fabs(a.e_coarse[n] - s.e_coarse[n]) / scale);
    }
  }
  EXPECT_LT(max_rel, 1e-3);
  EXPECT_NEAR(vec.state.fullband_erle_log2(), sca.state.fullband_erle_log2(), 1e-3f);
  EXPECT_NEAR(vec.state.erle(false)[0][20], sca.state.erle(false)[0][20], 1e-3f);
}

// The subtractor and the echo path state with its estimators, including the signal-
// dependent ERLE and the adaptive reverb decay, across an echo path change.
TEST(SubtractorTest, ProcessingAllocatesNothingPerBlock) {
  EchoCanceller3Config adaptive;
  adaptive.erle.num_sections = 2;
  adaptive.ep_strength.reverb_decay = -0.83f;
  for (const EchoCanceller3Config& config : {EchoCanceller3Config{}, adaptive}) {
    LinearStage stage(SimdBackend::vector4, config, 1);
    const auto h = testing::room_response(100, 0.5f, 60.0f, 300);
    const auto scene = testing::make_scene(1200, h);
    for (std::size_t b = 0; b < 100; ++b) {
      stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                    std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
    }
    const std::size_t before = base::testing::allocation_count();
    for (std::size_t b = 100; b < 1200; ++b) {
      if (b == 700) {
        const EchoPathChange change{false, false, DelayAdjustment::NewDelay};
        stage.subtractor.handle_echo_path_change(change);
        stage.state.handle_echo_path_change(change);
      }
      stage.process(std::span(scene.render).subspan(b * kBlockSize, kBlockSize),
                    std::span(scene.capture).subspan(b * kBlockSize, kBlockSize));
    }
    EXPECT_EQ(base::testing::allocation_count(), before);
  }
}

}  // namespace
}  // namespace tambrel_aec3
