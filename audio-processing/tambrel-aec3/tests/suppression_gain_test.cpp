// Suppression gain: tuning blends, gains with no echo, strong echo and double talk, the
// bounded rise, the dominant near-end detector's trigger, hold and exit, the upper-band
// gain, arithmetic variants and allocation.
#include "tambrel_aec3/suppression_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "tambrel_aec3/comfort_noise_generator.h"
#include "tambrel_aec3/suppression_filter.h"

namespace tambrel_aec3::suppression_gain {
namespace {

using tambrel_simd::SimdBackend;

// Flat spectra for one capture channel, a render block, and the gain outputs.
struct Fixture {
  explicit Fixture(const EchoCanceller3Config& config = {}, std::size_t render_bands = 1,
                   SimdBackend backend = SimdBackend::vector4)
      : gain(backend, config, 16000 * render_bands, 1), render(render_bands, 1) {
    noise[0].fill(100.0f);
  }
  // Levels per bin: near end, echo for the gain, echo for detection.
  float step(float nearend_level, float echo_level, float detection_echo_level) {
    nearend[0].fill(nearend_level);
    echo[0].fill(echo_level);
    detect[0].fill(detection_echo_level);
    GainInputs in{nearend, echo,           echo,    detect,     noise,
                  nullptr, saturated_echo, &render, clock_drift};
    return gain.get_gain(in, low);
  }
  SuppressionGain gain;
  Block render;
  std::vector<PowerSpectrum> nearend{1}, echo{1}, detect{1}, noise{1};
  std::array<float, kFftLengthBy2Plus1> low{};
  bool saturated_echo = false;
  bool clock_drift = false;
};

TEST(SuppressionGainTest, TuningThresholdsBlendBetweenTheLowAndHighBands) {
  const config::Tuning t{{0.3f, 0.4f, 0.3f}, {0.6f, 1.0f, 0.9f}, 2.0f, 0.25f};
  const GainTuning g = make_gain_tuning(t, 5, 8);
  for (std::size_t k = 0; k <= 5; ++k) EXPECT_FLOAT_EQ(g.transparent_echo_to_nearend[k], 0.3f);
  EXPECT_FLOAT_EQ(g.transparent_echo_to_nearend[6], 0.4f);
  EXPECT_FLOAT_EQ(g.transparent_echo_to_nearend[7], 0.5f);
  EXPECT_FLOAT_EQ(g.suppress_echo_to_nearend[7], 0.8f);
  EXPECT_FLOAT_EQ(g.transparent_echo_to_noise[6], 0.5f);
  for (std::size_t k = 8; k < kFftLengthBy2Plus1; ++k) {
    EXPECT_FLOAT_EQ(g.suppress_echo_to_nearend[k], 1.0f);
  }
}

// Both tunings come from the suppressor group, so the multichannel default's gentler
// normal-tuning limits reach the gain while its masks and the near-end tuning stay.
TEST(SuppressionGainTest, TuningsAreTakenFromTheSuppressorGroup) {
  const Fixture single;
  const Fixture multi(config::create_default_multichannel_config());
  EXPECT_EQ(single.gain.normal_tuning().max_gain_increase, 2.0f);
  EXPECT_EQ(single.gain.normal_tuning().max_low_band_gain_decrease, 0.25f);
  EXPECT_EQ(multi.gain.normal_tuning().max_gain_increase, 1.5f);
  EXPECT_EQ(multi.gain.normal_tuning().max_low_band_gain_decrease, 0.35f);
  for (const Fixture* f : {&single, &multi}) {
    EXPECT_FLOAT_EQ(f->gain.normal_tuning().transparent_echo_to_nearend[0], 0.3f);
    EXPECT_FLOAT_EQ(f->gain.normal_tuning().transparent_echo_to_nearend[64], 0.07f);
    EXPECT_FLOAT_EQ(f->gain.nearend_tuning().transparent_echo_to_nearend[0], 1.09f);
    EXPECT_FLOAT_EQ(f->gain.nearend_tuning().suppress_echo_to_nearend[64], 0.3f);
    EXPECT_EQ(f->gain.nearend_tuning().max_gain_increase, 2.0f);
  }
}

TEST(SuppressionGainTest, GainsFollowTheEchoToNearEndBalance) {
  struct Case {
    const char* name;
    float nearend, echo;
    float min_gain, max_gain;  // over all bins after 40 blocks
  };
  const Case cases[] = {
      {"no echo passes unchanged", 1e6f, 0.0f, 1.0f, 1.0f},
      {"echo far below the audibility floor passes", 1e3f, 100.0f, 1.0f, 1.0f},
      {"echo well below the near end passes", 1e7f, 1e5f, 1.0f, 1.0f},
      {"strong residual echo is suppressed", 1e4f, 1e8f, 0.0f, 0.01f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    float high = 0.0f;
    for (int i = 0; i < 40; ++i) high = f.step(c.nearend, c.echo, c.echo);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      ASSERT_GE(f.low[k], c.min_gain) << k;
      ASSERT_LE(f.low[k], c.max_gain) << k;
    }
    EXPECT_EQ(high, 1.0f);  // one render band
    EXPECT_EQ(f.low[0], f.low[1]);
    EXPECT_EQ(f.low[64], f.low[63]);
  }
}

TEST(SuppressionGainTest, GainRisesByAtMostTheIncreaseFactorPerBlock) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.step(1e4f, 1e8f, 1e8f);
  auto previous = f.low;
  int blocks_to_recover = 0;
  // Echo now far below the near end, but loud enough that its lower limit (64 / 1e7)
  // stays below the rise bound. (Without echo the lower limit is 1 and the gain
  // returns at once.)
  for (int i = 0; i < 40 && f.low[30] < 1.0f; ++i, ++blocks_to_recover) {
    f.step(1e10f, 1e7f, 1e7f);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      // Power gains: at most ×2, from at least 0.00001.
      const float bound = std::min(std::max(previous[k] * previous[k] * 2.0f, 0.00001f), 1.0f);
      ASSERT_LE(f.low[k] * f.low[k], bound * 1.0001f) << i << " " << k;
    }
    previous = f.low;
  }
  EXPECT_GT(blocks_to_recover, 10);
  EXPECT_EQ(f.low[30], 1.0f);
}

TEST(SuppressionGainTest, DoubleTalkProtectsTheNearEnd) {
  // Echo at half the near end in the gain computation; detection sees either a small
  // unbounded echo (near end dominant) or the same half.
  struct Case {
    const char* name;
    float detection_echo;
    bool nearend;
  };
  const Case cases[] = {{"near end dominant", 1e5f, true}, {"echo too strong", 5e5f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < 60; ++i) f.step(1e6f, 5e5f, c.detection_echo);
    EXPECT_EQ(f.gain.is_nearend_state(), c.nearend);
    if (c.nearend) {
      // Low bins keep the near end; high bins are still limited by the near-end tuning.
      for (std::size_t k = 0; k <= 5; ++k) EXPECT_EQ(f.low[k], 1.0f) << k;
      EXPECT_LT(f.low[40], 0.1f);
    } else {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) ASSERT_LT(f.low[k], 0.1f) << k;
    }
  }
}

TEST(SuppressionGainTest, DominantDetectorTriggersHoldsAndExits) {
  Fixture f;
  // Near end 1e6 per bin, noise 100: evidence when the echo is below a quarter of it.
  for (int i = 1; i <= 12; ++i) {
    f.step(1e6f, 0.0f, 0.0f);
    EXPECT_EQ(f.gain.is_nearend_state(), i == 12) << i;
  }
  // Without evidence the hold of 50 (counted from the trigger block) runs out.
  for (int i = 1; i <= 50; ++i) {
    f.step(1e6f, 5e5f, 5e5f);
    EXPECT_EQ(f.gain.is_nearend_state(), i < 49) << i;
  }
  for (int i = 0; i < 12; ++i) f.step(1e6f, 0.0f, 0.0f);
  ASSERT_TRUE(f.gain.is_nearend_state());
  // Echo above ten times the near end (and thirty times the noise) ends it at once.
  f.step(1e5f, 2e6f, 2e6f);
  EXPECT_FALSE(f.gain.is_nearend_state());

  // Inactive in the initial state when so configured.
  EchoCanceller3Config config;
  config.suppressor.dominant_nearend.active_in_initial_phase = false;
  Fixture g(config);
  for (int i = 0; i < 20; ++i) g.step(1e6f, 0.0f, 0.0f);
  EXPECT_FALSE(g.gain.is_nearend_state());
  g.gain.set_initial_state(false);
  for (int i = 0; i < 12; ++i) g.step(1e6f, 0.0f, 0.0f);
  EXPECT_TRUE(g.gain.is_nearend_state());
}

TEST(SuppressionGainTest, UpperBandGain) {
  struct Case {
    const char* name;
    float band0, band1;  // render amplitudes per sample
    bool saturated;
    float echo;
    float max_expected;
    bool equals_below8k;
  };
  const Case cases[] = {
      {"quiet upper render: smallest gain of bins 32..64", 1000.0f, 10.0f, false, 1e5f, 1.0f, true},
      {"no echo: unity", 1000.0f, 10.0f, false, 0.0f, 1.0f, true},
      {"saturated echo: at most 0.001", 1000.0f, 10.0f, true, 1e5f, 0.001f, false},
      {"howling guard: sqrt(low/high)", 100.0f, 400.0f, false, 0.0f, 0.25f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({}, 2);
    for (float& v : f.render.view(0, 0)) v = c.band0;
    for (float& v : f.render.view(1, 0)) v = c.band1;
    f.saturated_echo = c.saturated;
    float high = 0.0f;
    for (int i = 0; i < 5; ++i) high = f.step(1e5f, c.echo, c.echo);
    const float below8k = *std::min_element(f.low.begin() + 32, f.low.end());
    if (c.equals_below8k) {
      EXPECT_EQ(high, below8k);
    } else {
      EXPECT_LE(high, std::min(below8k, c.max_expected) * 1.0001f);
    }
    EXPECT_LE(high, c.max_expected);
  }
}

TEST(SuppressionGainTest, HighFrequencyLimitIsSkippedForTheNearEndWithoutClockDrift) {
  for (const bool drift : {false, true}) {
    SCOPED_TRACE(drift);
    Fixture f;
    f.clock_drift = drift;
    for (int i = 0; i < 12; ++i) f.step(1e6f, 0.0f, 0.0f);
    ASSERT_TRUE(f.gain.is_nearend_state());
    // Echo only in bin 16 of the gain spectra: the limit copies its gain upwards.
    for (int i = 0; i < 3; ++i) {
      f.nearend[0].fill(1e6f);
      f.echo[0].fill(0.0f);
      f.echo[0][16] = 1e9f;
      f.detect[0].fill(0.0f);
      GainInputs in{f.nearend, f.echo, f.echo, f.detect, f.noise, nullptr, false, &f.render, drift};
      (void)f.gain.get_gain(in, f.low);
    }
    EXPECT_LT(f.low[16], 0.1f);
    if (drift) {
      EXPECT_EQ(f.low[40], f.low[16]);
    } else {
      EXPECT_EQ(f.low[40], 1.0f);
    }
  }
}

TEST(MovingAverageTest, AveragesTheLastBlocksCountingUnwrittenSlotsAsZero) {
  moving_average::MovingAverage average(2, 3);
  const float inputs[] = {3.0f, 6.0f, 9.0f, 12.0f};
  const float expected[] = {1.0f, 3.0f, 6.0f, 9.0f};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::array<float, 2> in{inputs[i], -inputs[i]};
    std::array<float, 2> out{};
    average.average(in, out);
    EXPECT_FLOAT_EQ(out[0], expected[i]) << i;
    EXPECT_FLOAT_EQ(out[1], -expected[i]) << i;
  }
}

TEST(SubbandNearendDetectorTest, NearEndWhenTheLowSubbandIsBelowTheHighOneAndAboveNoise) {
  struct Case {
    const char* name;
    float low, high, noise;
    bool nearend;
  };
  const Case cases[] = {{"low below high, above noise", 100.0f, 1000.0f, 10.0f, true},
                        {"low above high", 1000.0f, 100.0f, 10.0f, false},
                        {"low within the noise", 100.0f, 1000.0f, 200.0f, false}};
  config::SubbandNearendDetection config;
  config.subband1 = {1, 3};
  config.subband2 = {10, 20};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nearend_detector::SubbandNearendDetector detector(config, 1);
    std::vector<PowerSpectrum> nearend(1), echo(1), noise(1);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) nearend[0][k] = k < 8 ? c.low : c.high;
    noise[0].fill(c.noise);
    detector.update(nearend, echo, noise, true);
    EXPECT_EQ(detector.is_nearend_state(), c.nearend);
  }
}

// The suppression stages on random spectra: both arithmetic variants give the same
// output, and no call allocates.
TEST(SuppressionStagesTest, VariantsAgreeAndBlocksDoNotAllocate) {
  struct Stages {
    explicit Stages(SimdBackend b)
        : cng(b, EchoCanceller3Config{}, 2),
          gain(b, EchoCanceller3Config{}, 32000, 2),
          filter(b, 32000, 2),
          render(2, 1),
          capture(2, 2) {}
    comfort_noise_generator::ComfortNoiseGenerator cng;
    SuppressionGain gain;
    suppression_filter::SuppressionFilter filter;
    Block render;
    Block capture;
    std::vector<PowerSpectrum> nearend{2}, echo{2};
    std::vector<FftData> spectrum{2}, noise{2}, high_noise{2};
    std::array<float, kFftLengthBy2Plus1> low{};
  };
  Stages a(SimdBackend::vector4);
  Stages b(SimdBackend::scalar);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const auto step = [&](Stages& s, const std::vector<float>& r) {
    std::size_t i = 0;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        s.nearend[ch][k] = 1e6f * r[i++];
        s.echo[ch][k] = 1e6f * r[i++];
        s.spectrum[ch].re[k] = 1000.0f * (r[i++] - 0.5f);
        s.spectrum[ch].im[k] = 1000.0f * (r[i++] - 0.5f);
      }
      for (std::size_t bnd = 0; bnd < 2; ++bnd) {
        for (float& v : s.capture.view(bnd, ch)) v = 1000.0f * (r[i++] - 0.5f);
      }
    }
    for (std::size_t bnd = 0; bnd < 2; ++bnd) {
      for (float& v : s.render.view(bnd, 0)) v = 1000.0f * (r[i++] - 0.5f);
    }
    s.cng.compute(false, s.nearend, s.noise, s.high_noise);
    const GainInputs in{s.nearend, s.echo, s.echo,    s.echo, s.cng.noise_spectrum(),
                        nullptr,   false,  &s.render, false};
    const float high = s.gain.get_gain(in, s.low);
    s.filter.apply_gain(s.noise, s.high_noise, s.low, high, s.spectrum, s.capture);
  };
  std::vector<float> r(2 * (4 * kFftLengthBy2Plus1 + 2 * kBlockSize) + 2 * kBlockSize);
  const auto run = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      for (float& v : r) v = u(rng);
      step(a, r);
      step(b, r);
      for (std::size_t bnd = 0; bnd < 2; ++bnd) {
        for (std::size_t ch = 0; ch < 2; ++ch) {
          for (std::size_t n = 0; n < kBlockSize; ++n) {
            ASSERT_NEAR(a.capture.view(bnd, ch)[n], b.capture.view(bnd, ch)[n], 1e-3f);
          }
        }
      }
    }
  };
  run(5);
  const std::size_t before = base::testing::allocation_count();
  run(200);
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace tambrel_aec3::suppression_gain
