#include "tambrel_ns/noise_suppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "base/testing/allocation_counter.h"
#include "tambrel_ns/fast_math.h"

namespace tambrel_ns::noise_suppressor {
namespace {

using Frame = std::array<float, kFrameSize>;

class Noise {
 public:
  explicit Noise(float amplitude, unsigned seed = 7) : amplitude_(amplitude), rng_(seed) {}
  Frame next() {
    Frame f;
    for (float& v : f) v = amplitude_ * dist_(rng_);
    return f;
  }

 private:
  float amplitude_;
  std::mt19937 rng_;
  std::normal_distribution<float> dist_{0.0f, 1.0f};
};

Frame tone(float hz, float amplitude, std::size_t frame_index) {
  Frame f;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    const double t = static_cast<double>(frame_index * kFrameSize + i) / 16000.0;
    f[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return f;
}

// Alternating samples: all energy at the top bin, a spectrum rising with frequency.
Frame noise_frame_nyquist() {
  Frame f;
  for (std::size_t i = 0; i < kFrameSize; ++i) f[i] = (i % 2 == 0) ? 1000.0f : -1000.0f;
  return f;
}

void run(NoiseSuppressor& ns, Frame& f) {
  ns.analyze(f);
  ns.process(f);
}

TEST(NoiseSuppressor, LevelsAndBandsSetTheInitialState) {
  struct Case {
    std::uint8_t level;
    float over_subtraction, minimum_gain;
    bool level_correction;
  };
  const Case levels[] = {{0, 1.0f, 0.5f, false},
                         {1, 1.0f, 0.25f, true},
                         {2, 1.1f, 0.125f, true},
                         {3, 1.25f, 0.09f, true}};
  for (const auto& c : levels) {
    const auto ns = NoiseSuppressor::new_with_bands(c.level, 1);
    EXPECT_EQ(ns.parameters().over_subtraction, c.over_subtraction);
    EXPECT_EQ(ns.parameters().minimum_gain, c.minimum_gain);
    EXPECT_EQ(ns.parameters().level_correction, c.level_correction);
    // The suppressor refers to the shared row.
    EXPECT_EQ(&ns.parameters(), &level_parameters(c.level));
  }
  for (std::size_t bands : {0u, 1u, 2u, 3u}) {
    const auto ns = NoiseSuppressor::new_with_bands(2, bands);
    const auto& lines = ns.state().upper_band_delay;
    EXPECT_EQ(lines.size(), bands > 1 ? bands - 1 : 0) << bands;
    for (const auto& line : lines) EXPECT_EQ(std::accumulate(line.begin(), line.end(), 0.0f), 0.0f);
  }
  const auto ns = NoiseSuppressor::new_with_bands(2, 1);
  const auto& s = ns.state();
  EXPECT_EQ(s.analyzed_frames, -1);
  EXPECT_EQ(s.log_quantiles[1][64], 8.0f);
  EXPECT_EQ(s.densities[2][128], 0.3f);
  EXPECT_EQ(s.quantile_counters, (std::array<std::int32_t, 3>{66, 133, 200}));
  EXPECT_EQ(s.filter[0], 1.0f);
  EXPECT_EQ(s.previous_analysis_magnitude[5], 1.0f);
  EXPECT_EQ(s.bin_log_lrt[7], 0.5f);
  EXPECT_EQ(ns.upper_band_gain(), 1.0f);
  EXPECT_DEATH((void)NoiseSuppressor::new_with_bands(4, 1),
               "noise suppression level must be 0 to 3, got 4");
}

TEST(NoiseSuppressor, SilentFrameChangesOnlyThePreviousNoiseSpectrum) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(300.0f);
  for (int i = 0; i < 3; ++i) {
    Frame f = noise.next();
    run(ns, f);
  }
  // The first silent frame still sees the noisy overlap and counts; the second does not.
  Frame zeros{};
  ns.analyze(zeros);
  EXPECT_EQ(ns.state().analyzed_frames, 3);
  const NoiseSuppressorState before = ns.state();
  ns.analyze(zeros);
  const auto& after = ns.state();
  EXPECT_EQ(after.analyzed_frames, before.analyzed_frames);
  EXPECT_EQ(after.analysis_overlap, before.analysis_overlap);
  EXPECT_EQ(after.quantile_counters, before.quantile_counters);
  EXPECT_EQ(after.log_quantiles, before.log_quantiles);
  EXPECT_EQ(after.speech_probability, before.speech_probability);
  EXPECT_EQ(after.prior_speech_probability, before.prior_speech_probability);
  EXPECT_EQ(after.noise_spectrum, before.noise_spectrum);
  EXPECT_EQ(after.previous_noise_spectrum, before.noise_spectrum);
  EXPECT_NE(before.previous_noise_spectrum, before.noise_spectrum);
}

TEST(NoiseSuppressor, FirstFrameRestartsEstimateTwoAndSeedsTheModel) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Frame f = noise_frame_nyquist();
  ns.analyze(f);
  const auto& s = ns.state();
  EXPECT_EQ(s.analyzed_frames, 0);
  EXPECT_EQ(s.quantile_counters, (std::array<std::int32_t, 3>{67, 134, 1}));
  EXPECT_EQ(s.quantile_updates, 2);
  // A spectrum rising towards Nyquist fits no pink slope: the model is white.
  EXPECT_EQ(s.pink_slope_sum, 0.0f);
  EXPECT_GT(s.white_noise_sum, 0.0f);
  for (float v : s.model_noise_spectrum) EXPECT_EQ(v, s.white_noise_sum);
  // Estimate 2 started at 8 and took one step of 40 × 1/201 in each bin.
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    const float q = s.log_quantiles[2][k];
    EXPECT_TRUE(std::fabs(q - (8.0f + 0.25f * 40.0f / 201.0f)) < 1e-5f ||
                std::fabs(q - (8.0f - 0.75f * 40.0f / 201.0f)) < 1e-5f)
        << k;
  }
  // Only the LRT indicator counts on the first frame.
  const float lrt = s.lrt_feature;
  const float w = lrt < 0.5f ? 8.0f : 4.0f;
  const float i_lrt = 0.5f * (std::tanh(w * (lrt - 0.5f)) + 1.0f);
  EXPECT_NEAR(s.prior_speech_probability, 0.5f + 0.1f * (i_lrt - 0.5f), 1e-6f);
}

TEST(NoiseSuppressor, StartupModelRunsForFiftyFramesWithPinkBinsBelowFiveFlat) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(200.0f);
  std::size_t index = 0;
  float white_at_49 = 0.0f;
  for (; index < 51; ++index) {
    Frame f = tone(300.0f, 3000.0f, index);
    const Frame n = noise.next();
    for (std::size_t i = 0; i < kFrameSize; ++i) f[i] += n[i];
    run(ns, f);
    if (ns.state().analyzed_frames == 49) white_at_49 = ns.state().white_noise_sum;
  }
  const auto& s = ns.state();
  EXPECT_EQ(s.analyzed_frames, 50);
  EXPECT_EQ(s.white_noise_sum, white_at_49);  // n = 50 skips the model
  ASSERT_GT(s.pink_slope_sum, 0.0f);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(s.model_noise_spectrum[k], s.model_noise_spectrum[5]);
  EXPECT_GT(s.model_noise_spectrum[5], s.model_noise_spectrum[100]);
}

TEST(NoiseSuppressor, ModelUpdateEveryFiveHundredFramesClearsTheHistograms) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(500.0f);
  auto count = [](const auto& h) { return std::accumulate(h.begin(), h.end(), 0); };
  for (int i = 0; i < 499; ++i) {
    Frame f = noise.next();
    run(ns, f);
  }
  EXPECT_EQ(ns.state().frames_to_model_update, 1);
  EXPECT_EQ(count(ns.state().histograms.flatness), 499);
  Frame f = noise.next();
  run(ns, f);
  const auto& s = ns.state();
  EXPECT_EQ(s.analyzed_frames, 499);
  EXPECT_EQ(s.frames_to_model_update, 500);
  EXPECT_EQ(count(s.histograms.lrt) + count(s.histograms.flatness) + count(s.histograms.difference), 0);
  EXPECT_EQ(s.energy_sum, 0.0f);
  EXPECT_NE(s.feature_model, histograms::FeatureModel{});
}

TEST(NoiseSuppressor, QuantileNoiseChangesOnlyWhenAnEstimateRestarts) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(400.0f);
  for (int i = 0; i < 260; ++i) {
    const auto counters = ns.state().quantile_counters;
    const bool restart = counters[0] >= 200 || counters[1] >= 200 || counters[2] >= 200;
    const auto before = ns.state().quantile_noise;
    Frame f = noise.next();
    run(ns, f);
    if (i >= 199 && !restart) {
      EXPECT_EQ(ns.state().quantile_noise, before) << i;
    } else {
      EXPECT_NE(ns.state().quantile_noise, before) << i;
    }
  }
}

TEST(NoiseSuppressor, ProbabilitiesStayBoundedAndWhiteNoiseIsAttenuated) {
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(1000.0f);
  double in_energy = 0.0;
  double out_energy = 0.0;
  for (int i = 0; i < 1200; ++i) {
    Frame f = noise.next();
    if (i >= 400) {
      for (float v : f) in_energy += double{v} * v;
    }
    run(ns, f);
    if (i >= 400) {
      for (float v : f) out_energy += double{v} * v;
    }
    const auto& s = ns.state();
    ASSERT_GE(s.prior_speech_probability, 0.01f);
    ASSERT_LE(s.prior_speech_probability, 1.0f);
    for (float g : s.filter) {
      ASSERT_GE(g, 0.125f);
      ASSERT_LE(g, 1.0f);
    }
  }
  const double gain_db = 10.0 * std::log10(out_energy / in_energy);
  EXPECT_LT(gain_db, -10.0);
  EXPECT_GT(gain_db, -25.0);
}

TEST(NoiseSuppressor, ClearToneComesThroughUnchangedAfterTheDelay) {
  // A tone that starts far above a faint noise floor gets gain 1 until the noise
  // estimate learns it as stationary: analysis window, synthesis window, overlap-add
  // and the 2/256 inverse scale return the input 96 samples late.
  for (std::uint8_t level : {0, 2}) {
    auto ns = NoiseSuppressor::new_with_bands(level, 1);
    Noise floor(1.0f, 11);
    std::vector<float> in;
    std::vector<float> out;
    for (std::size_t i = 0; i < 262; ++i) {
      Frame f = i >= 210 ? tone(1000.0f, 10000.0f, i) : Frame{};
      const Frame n = floor.next();
      for (std::size_t j = 0; j < kFrameSize; ++j) f[j] += n[j];
      in.insert(in.end(), f.begin(), f.end());
      run(ns, f);
      out.insert(out.end(), f.begin(), f.end());
    }
    double signal = 0.0;
    double error = 0.0;
    for (std::size_t i = 225 * kFrameSize; i < out.size(); ++i) {
      const double e = double{out[i]} - in[i - kOverlapSize];
      signal += double{in[i - kOverlapSize]} * in[i - kOverlapSize];
      error += e * e;
    }
    EXPECT_LT(10.0 * std::log10(error / signal), -30.0) << int{level};
  }
}

TEST(NoiseSuppressor, PriorSnrLikelihoodAndWienerGainLinkConsecutiveFrames) {
  // A tone that starts over steady noise gives bins from far below to far above the
  // noise estimate. On a frame past start-up where no quantile estimate restarts,
  // every bin's likelihood ratio, speech probability and gain follow from the previous
  // frame's magnitude, noise estimate and gain (the decision-directed prior SNR, in
  // magnitude ratios).
  auto ns = NoiseSuppressor::new_with_bands(2, 1);
  Noise noise(1000.0f, 5);
  std::size_t i = 0;
  auto next = [&] {
    Frame f = i >= 245 ? tone(1000.0f, 3000.0f, i) : Frame{};
    ++i;
    const Frame n = noise.next();
    for (std::size_t j = 0; j < kFrameSize; ++j) f[j] += n[j];
    return f;
  };
  while (i < 250) {
    Frame f = next();
    run(ns, f);
  }
  while (std::ranges::any_of(ns.state().quantile_counters, [](std::int32_t c) { return c >= 200; })) {
    Frame f = next();
    run(ns, f);
  }
  const NoiseSuppressorState before = ns.state();
  Frame f = next();
  ns.analyze(f);
  const NoiseSuppressorState analyzed = ns.state();
  ns.process(f);
  const NoiseSuppressorState& processed = ns.state();
  ASSERT_GE(analyzed.analyzed_frames, 250);
  ASSERT_EQ(processed.previous_process_magnitude, analyzed.previous_analysis_magnitude);

  const float prior_p = analyzed.prior_speech_probability;
  const float odds = (1.0f - prior_p) / (prior_p + 0.0001f);
  int above_noise = 0;
  for (std::size_t k = 0; k < kSpectrumSize; ++k) {
    const float m = analyzed.previous_analysis_magnitude[k];
    // Analysis: the noise estimate of this frame is the unchanged quantile estimate.
    const float q = before.quantile_noise[k];
    const float posterior = m > q ? m / (q + 0.0001f) - 1.0f : 0.0f;
    const float prior = 0.98f * (before.previous_analysis_magnitude[k] /
                                 (before.noise_spectrum[k] + 0.0001f) * before.filter[k]) +
                        0.01999998f * posterior;
    const float t1 = 1.0f + 2.0f * prior;
    const float b = (posterior + 1.0f) * (2.0f * prior / (t1 + 0.0001f));
    const float lrt = before.bin_log_lrt[k] + 0.5f * (b - fast_math::fast_ln(t1) - before.bin_log_lrt[k]);
    EXPECT_NEAR(analyzed.bin_log_lrt[k], lrt, 1e-5f * std::max(1.0f, std::fabs(lrt))) << k;
    const float p = 1.0f / (1.0f + odds * fast_math::fast_exp(-lrt));
    EXPECT_NEAR(analyzed.speech_probability[k], p, 1e-5f) << k;

    // Processing: the noise estimate left by the analysis, and the gain of the last frame.
    const float noise_k = analyzed.noise_spectrum[k];
    above_noise += m > noise_k ? 1 : 0;
    const float current = m > noise_k ? m / (noise_k + 0.0001f) - 1.0f : 0.0f;
    const float snr = 0.98f * (before.previous_process_magnitude[k] /
                               (analyzed.previous_noise_spectrum[k] + 0.0001f) * analyzed.filter[k]) +
                      0.01999998f * current;
    const float gain = std::clamp(snr / (1.1f + snr), 0.125f, 1.0f);
    EXPECT_NEAR(processed.filter[k], gain, 1e-5f) << k;
  }
  // The frame has bins on both sides of the noise estimate, and gains above the floor.
  EXPECT_GT(above_noise, 10);
  EXPECT_LT(above_noise, 120);
  EXPECT_GT(*std::ranges::max_element(processed.filter), 0.9f);
}

TEST(NoiseSuppressor, OutputIsLimitedWithoutClampFrame) {
  auto ns = NoiseSuppressor::new_with_bands(0, 1);
  for (std::size_t i = 0; i < 20; ++i) {
    Frame f = tone(440.0f, 1e6f, i);
    run(ns, f);
    for (float v : f) {
      ASSERT_GE(v, -32768.0f);
      ASSERT_LE(v, 32767.0f);
    }
  }
}

TEST(NoiseSuppressor, UpperBandsAreDelayedAndScaled) {
  auto ns = NoiseSuppressor::new_with_bands(2, 3);
  Frame band;
  std::iota(band.begin(), band.end(), 1.0f);
  ns.process_upper_band(band, 1, 1.0f);
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(band[i], 0.0f);
  for (std::size_t i = 96; i < 160; ++i) EXPECT_EQ(band[i], static_cast<float>(i - 95));
  const auto& line = ns.state().upper_band_delay[1];
  for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(line[i], static_cast<float>(i + 65));
  EXPECT_EQ(ns.state().upper_band_delay[0], Overlap{});
  Frame next{};
  ns.process_upper_band(next, 1, 0.5f);
  EXPECT_EQ(next[0], 32.5f);
  EXPECT_EQ(next[95], 80.0f);
  EXPECT_DEATH(ns.process_upper_band(band, 2, 1.0f), "upper band index 2 out of range");
}

TEST(NoiseSuppressor, UpperBandGainFollowsTheLowBandOnlyWithSeveralBands) {
  auto one = NoiseSuppressor::new_with_bands(2, 1);
  auto two = NoiseSuppressor::new_with_bands(2, 2);
  Noise noise_a(800.0f);
  Noise noise_b(800.0f);
  for (int i = 0; i < 300; ++i) {
    Frame a = noise_a.next();
    Frame b = noise_b.next();
    run(one, a);
    run(two, b);
    EXPECT_EQ(a, b);  // the low band does not depend on the band count
  }
  EXPECT_EQ(one.upper_band_gain(), 1.0f);
  EXPECT_LT(two.upper_band_gain(), 0.5f);
  EXPECT_GE(two.upper_band_gain(), 0.125f);
}

TEST(NoiseSuppressor, ClampFrameLimitsToSixteenBits) {
  Frame f{};
  f[0] = 40000.0f;
  f[1] = 32767.5f;
  f[2] = -40000.0f;
  f[3] = -32768.0f;
  f[4] = 32767.0f;
  f[5] = std::nanf("");
  NoiseSuppressor::clamp_frame(f);
  EXPECT_EQ(f[0], 32767.0f);
  EXPECT_EQ(f[1], 32767.0f);
  EXPECT_EQ(f[2], -32768.0f);
  EXPECT_EQ(f[3], -32768.0f);
  EXPECT_EQ(f[4], 32767.0f);
  EXPECT_TRUE(std::isnan(f[5]));
}

TEST(NoiseSuppressor, FramesAllocateNothingAndWrongLengthsStop) {
  auto ns = NoiseSuppressor::new_with_bands(2, 2);
  Noise noise(500.0f);
  std::vector<Frame> frames(300);
  for (auto& f : frames) f = noise.next();
  Frame upper{};
  const std::size_t before = base::testing::allocation_count();
  for (auto& f : frames) {
    run(ns, f);
    ns.process_upper_band(upper, 0, ns.upper_band_gain());
    NoiseSuppressor::clamp_frame(f);
  }
  EXPECT_EQ(base::testing::allocation_count(), before);
  std::array<float, 159> short_frame{};
  EXPECT_DEATH(ns.analyze(short_frame), "noise suppressor frame must hold 160 samples, got 159");
  EXPECT_DEATH(ns.process(short_frame), "got 159");
}

}  // namespace
}  // namespace tambrel_ns::noise_suppressor
