// The reverb model: fixed and adaptive decay, the decay estimated from an impulse
// response with a known exponential tail, the feasibility resets, and the tail
// frequency response.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "tambrel_aec3/reverb_model_estimator.h"

namespace tambrel_aec3 {
namespace {

using reverb_model::ReverbDecayEstimator;
using reverb_model::ReverbFrequencyResponse;

constexpr std::size_t kL = 13;

// Silence in block 0, then taps whose power falls by `decay` per block from a peak
// power of 25 at tap 64 (the direct path in block 1).
std::vector<float> exponential_tail(float decay) {
  std::vector<float> h(kL * kBlockSize, 0.0f);
  for (std::size_t i = kBlockSize; i < h.size(); ++i) {
    h[i] = 5.0f * std::pow(decay, static_cast<float>(i - kBlockSize) / 128.0f);
  }
  return h;
}

TEST(ReverbDecayEstimatorTest, FixedDecayAndTheMildRequest) {
  struct Case {
    float reverb_decay;
    float nearend_decay;
    float normal;
    float mild;
  };
  for (const Case c : {Case{0.83f, 0.83f, 0.83f, 0.83f}, Case{0.83f, -0.5f, 0.83f, 0.5f},
                       Case{-0.7f, 0.5f, 0.7f, 0.7f}}) {
    EchoCanceller3Config config;
    config.ep_strength.reverb_decay = c.reverb_decay;
    config.ep_strength.nearend_reverb_decay = c.nearend_decay;
    const reverb_model::ReverbModelEstimator model(config, 1);
    EXPECT_EQ(model.reverb_decay(false), c.normal) << c.reverb_decay;
    EXPECT_EQ(model.reverb_decay(true), c.mild) << c.reverb_decay;
  }
}

TEST(ReverbDecayEstimatorTest, AdaptiveDecayFindsTheTailOfTheImpulseResponse) {
  struct Case {
    float initial;
    float true_decay;
  };
  for (const Case c : {Case{-0.5f, 0.8f}, Case{-0.83f, 0.7f}, Case{-0.3f, 0.6f}}) {
    EchoCanceller3Config config;
    config.ep_strength.reverb_decay = c.initial;
    ReverbDecayEstimator e(config);
    const auto h = exponential_tail(c.true_decay);
    float lowest = 1.0f;
    float highest = 0.0f;
    for (int i = 0; i < 1500; ++i) {
      e.update(h, 1.0f, 1, true, false);
      lowest = std::min(lowest, e.decay(false));
      highest = std::max(highest, e.decay(false));
    }
    std::printf("tail %.2f: from %.2f to %.4f\n", c.true_decay, -c.initial, e.decay(false));
    EXPECT_NEAR(e.decay(false), c.true_decay, 0.03f) << c.true_decay;
    EXPECT_GE(lowest, 0.02f);
    EXPECT_LE(highest, 0.95f);
  }
}

TEST(ReverbDecayEstimatorTest, InfeasibleBlocksRestartTheAnalysisAndStationaryBlocksAreIgnored) {
  EchoCanceller3Config config;
  config.ep_strength.reverb_decay = -0.5f;
  const auto h = exponential_tail(0.8f);
  struct Case {
    std::int32_t delay;
    bool usable;
    std::size_t taps;
    bool resets;
  };
  const Case cases[] = {
      {0, true, kL * kBlockSize, true},   {10, true, kL * kBlockSize, true},
      {9, true, kL * kBlockSize, false},  {1, false, kL * kBlockSize, true},
      {1, true, 12 * kBlockSize, true},
  };
  for (const Case& c : cases) {
    ReverbDecayEstimator e(config);
    for (int i = 0; i < 5; ++i) e.update(h, 1.0f, 1, true, false);
    ASSERT_EQ(e.block_to_analyze(), 5u);
    e.update(std::span(h).first(c.taps), 1.0f, c.delay, c.usable, false);
    EXPECT_EQ(e.block_to_analyze(), c.resets ? 0u : 6u) << c.delay << " " << c.usable;
    e.update(h, 1.0f, 0, false, true);  // stationary: nothing at all
    EXPECT_EQ(e.block_to_analyze(), c.resets ? 0u : 6u);
  }
  // Without a quality there is nothing to learn from.
  ReverbDecayEstimator e(config);
  e.update(h, std::nullopt, 1, true, false);
  EXPECT_EQ(e.block_to_analyze(), 0u);
}

TEST(ReverbDecayEstimatorTest, EarlyReverbLengthStaysZeroForThirteenBlocks) {
  EchoCanceller3Config config;
  config.ep_strength.reverb_decay = -0.83f;
  ReverbDecayEstimator e(config);
  const auto h = exponential_tail(0.7f);
  for (int i = 0; i < 500; ++i) {
    e.update(h, 1.0f, 1, true, false);
    ASSERT_LE(e.early_reverb().sections(), 4u);
    ASSERT_EQ(e.early_reverb().estimate(), 0u);
  }
  EXPECT_EQ(e.early_reverb().numerators_smooth().size(), 4u);
}

TEST(ReverbFrequencyResponseTest, TailFollowsTheAverageDecayAndStaysAboveTheLastBlock) {
  std::vector<PowerSpectrum> H2(kL);
  for (std::size_t b = 0; b < kL; ++b) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      H2[b][k] = (k % 7 == 0 ? 4.0f : 1.0f) * std::pow(0.5f, static_cast<float>(b));
    }
  }
  for (const bool conservative : {false, true}) {
    EchoCanceller3Config config;
    config.ep_strength.conservative_tail_response = conservative;
    ReverbFrequencyResponse r(config);
    r.update(H2, 2, std::nullopt, false);  // no quality: nothing
    EXPECT_EQ(r.average_decay(), 0.0f);
    r.update(H2, 2, 1.0f, true);  // stationary: nothing
    EXPECT_EQ(r.average_decay(), 0.0f);
    r.update(H2, 2, 1.0f, false);
    const float ratio = std::pow(0.5f, 10.0f);  // last block over the direct block
    EXPECT_NEAR(r.average_decay(), 0.2f * ratio, 1e-9f);
    const auto& tail = r.tail_response();
    // Before smoothing each bin is the direct block scaled by the average decay, raised
    // to the last block with the conservative tail.
    PowerSpectrum pre{};
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      pre[k] = H2[2][k] * r.average_decay();
      if (conservative) pre[k] = std::max(pre[k], H2[kL - 1][k]);
    }
    EXPECT_FLOAT_EQ(tail[0], pre[0]);
    EXPECT_FLOAT_EQ(tail[64], pre[64]);
    for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
      EXPECT_GE(tail[k], pre[k]) << k;
      EXPECT_GE(tail[k], 0.5f * (tail[k - 1] + pre[k + 1])) << k;
      if (conservative) {
        EXPECT_GE(tail[k], H2[kL - 1][k]) << k;
      }
    }
  }
}

}  // namespace
}  // namespace tambrel_aec3
