// Render analysis: the render noise floor and stationarity flags, echo audibility,
// narrow-band and strong-peak detection, and multichannel content detection.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tambrel_aec3/echo_audibility.h"
#include "tambrel_aec3/multi_channel_content_detector.h"
#include "tambrel_aec3/render_delay_buffer.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/stationarity_estimator.h"

namespace tambrel_aec3 {
namespace {

using stationarity_estimator::StationarityEstimator;

PowerSpectrum constant(float v) {
  PowerSpectrum s;
  s.fill(v);
  return s;
}

TEST(StationarityEstimatorTest, NoiseFloorStartsAt10PlusTheInputAndNeverFallsBelow10) {
  for (const float x2 : {0.0f, 50.0f, 4000.0f}) {
    StationarityEstimator e;
    const std::vector<PowerSpectrum> spectra{constant(x2)};
    for (int i = 0; i < 20; ++i) e.update_noise_estimator(spectra);
    EXPECT_NEAR(e.noise_power()[7], 10.0f + x2, 1e-3f * (10.0f + x2)) << x2;
  }
  StationarityEstimator e;
  const std::vector<PowerSpectrum> loud{constant(1e6f)};
  const std::vector<PowerSpectrum> silent{constant(0.0f)};
  for (int i = 0; i < 20; ++i) e.update_noise_estimator(loud);
  for (int i = 0; i < 3000; ++i) e.update_noise_estimator(silent);
  EXPECT_EQ(e.noise_power()[0], 10.0f);
  EXPECT_EQ(e.noise_power()[64], 10.0f);
}

TEST(StationarityEstimatorTest, NoiseFloorAveragesChannelsExceptBinZero) {
  StationarityEstimator e;
  PowerSpectrum a = constant(100.0f);
  PowerSpectrum b = constant(300.0f);
  const std::vector<PowerSpectrum> spectra{a, b};
  for (int i = 0; i < 20; ++i) e.update_noise_estimator(spectra);
  EXPECT_NEAR(e.noise_power()[0], 110.0f, 1e-2f);
  EXPECT_NEAR(e.noise_power()[1], 210.0f, 1e-2f);
}

// A spectrum ring of 20 slots holding `level` everywhere, with a burst in some bins.
SpectrumBuffer ring_with(float level, std::size_t burst_bin, float burst) {
  SpectrumBuffer spectra(20, 1);
  for (auto& slot : spectra.buffer) {
    slot[0] = constant(level);
    slot[0][burst_bin] = burst;
  }
  return spectra;
}

TEST(StationarityEstimatorTest, StationaryBinsHangoversAndEdgeSmoothing) {
  StationarityEstimator e;
  const std::vector<PowerSpectrum> floor{constant(1000.0f)};
  for (int i = 0; i < 20; ++i) e.update_noise_estimator(floor);  // noise 1010
  const std::array<float, kFftLengthBy2Plus1> no_reverb{};

  // Steady render at the noise level: every bin is stationary.
  const SpectrumBuffer steady = ring_with(1000.0f, 10, 1000.0f);
  e.update_stationarity_flags(steady, no_reverb, 0, 12);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) EXPECT_TRUE(e.is_band_stationary(k)) << k;

  // A burst in bin 10: it and its neighbours lose the flag; its hangover restarts.
  const SpectrumBuffer burst = ring_with(1000.0f, 10, 20000.0f);
  e.update_stationarity_flags(burst, no_reverb, 0, 12);
  EXPECT_FALSE(e.is_band_stationary(9));
  EXPECT_FALSE(e.is_band_stationary(10));
  EXPECT_FALSE(e.is_band_stationary(11));
  EXPECT_TRUE(e.is_band_stationary(12));
  EXPECT_EQ(e.hangovers()[10], 12);
  EXPECT_EQ(e.hangovers()[12], 0);

  // The reverberant power counts too: 13 × 1000 + reverb against 130 × 1010.
  std::array<float, kFftLengthBy2Plus1> reverb{};
  reverb[30] = 120000.0f;
  e.update_stationarity_flags(steady, reverb, 0, 12);
  EXPECT_FALSE(e.flags()[30]);
  EXPECT_EQ(e.hangovers()[30], 12);
  EXPECT_EQ(e.hangovers()[10], 12);  // frozen while some flag is clear

  // Hangovers count down only in calls where all flags are set.
  for (int call = 1; call <= 12; ++call) {
    e.update_stationarity_flags(steady, no_reverb, 0, 12);
    EXPECT_EQ(e.is_band_stationary(10), call >= 12) << call;
  }

  // Bins 0 and 64 copy the smoothed flags of bins 1 and 63.
  StationarityEstimator edge;
  for (int i = 0; i < 20; ++i) edge.update_noise_estimator(floor);
  edge.update_stationarity_flags(ring_with(1000.0f, 1, 20000.0f), no_reverb, 0, 12);
  EXPECT_FALSE(edge.flags()[0]);
  EXPECT_FALSE(edge.flags()[2]);
  EXPECT_TRUE(edge.flags()[3]);
}

TEST(StationarityEstimatorTest, WindowReachesLookaheadSlotsNewer) {
  StationarityEstimator e;
  const std::vector<PowerSpectrum> floor{constant(1000.0f)};
  for (int i = 0; i < 20; ++i) e.update_noise_estimator(floor);
  const std::array<float, kFftLengthBy2Plus1> no_reverb{};
  // A burst only in slot 5; idx 10 (older slots have higher indices).
  SpectrumBuffer spectra = ring_with(1000.0f, 0, 1000.0f);
  spectra.buffer[5][0][20] = 1e6f;
  struct Case {
    std::size_t lookahead;
    bool burst_in_window;
  };
  // Window: from 12 − la slots older than idx to la slots newer.
  for (const Case c : {Case{0, false}, Case{4, false}, Case{5, true}, Case{12, true}}) {
    StationarityEstimator copy = e;
    copy.update_stationarity_flags(spectra, no_reverb, 10, c.lookahead);
    EXPECT_EQ(copy.flags()[20], !c.burst_in_window) << c.lookahead;
  }
}

TEST(EchoAudibilityTest, ScalingIsOneBeforeConvergenceAndZeroOnStationaryBinsAfter) {
  EchoCanceller3Config config;
  config.echo_audibility.use_stationarity_properties_at_init = false;
  render_delay_buffer::RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4, config, 1, 1);
  echo_audibility::EchoAudibility audibility(config);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  Block block(1, 1);
  const std::array<float, kFftLengthBy2Plus1> no_reverb{};
  std::array<float, kFftLengthBy2Plus1> scaling{};
  for (int i = 0; i < 600; ++i) {
    for (auto& v : block.view(0, 0)) v = noise(rng);
    (void)buffer.insert(block);
    (void)buffer.prepare_capture_processing();
    // The render is found non-zero first; then an external delay makes the flags update
    // (held from the start, it would keep the noise estimator from ever starting).
    audibility.update(buffer.render_buffer(), no_reverb, 0, i >= 5);
  }
  audibility.get_residual_echo_scaling(false, scaling);
  for (const float s : scaling) EXPECT_EQ(s, 1.0f);
  audibility.get_residual_echo_scaling(true, scaling);
  std::size_t zeros = 0;
  for (const float s : scaling) zeros += s == 0.0f ? 1 : 0;
  EXPECT_GT(zeros, 50u);  // steady noise render is stationary nearly everywhere
}

TEST(EchoAudibilityTest, NoiseEstimationStartsOnlyOnceRenderIsLoudEnough) {
  EchoCanceller3Config config;
  render_delay_buffer::RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4, config, 1, 1);
  echo_audibility::EchoAudibility audibility(config);
  const std::array<float, kFftLengthBy2Plus1> no_reverb{};
  Block block(1, 1);
  const auto step = [&](float amplitude) {
    auto v = block.view(0, 0);
    for (std::size_t k = 0; k < kBlockSize; ++k) v[k] = (k % 2 == 0) ? amplitude : -amplitude;
    (void)buffer.insert(block);
    audibility.update(buffer.render_buffer(), no_reverb, 0, false);
  };
  // Each call examines the blocks from the previous call's newest one up to, but not
  // including, the newest: here always the block of the call before.
  step(9.0f);  // the first call only anchors
  EXPECT_FALSE(audibility.non_zero_render_seen());
  step(9.0f);
  step(10.0f);  // examines the second block, below 10
  EXPECT_FALSE(audibility.non_zero_render_seen());
  EXPECT_EQ(audibility.stationarity().noise_power()[64], 10.0f);
  step(10.0f);
  EXPECT_TRUE(audibility.non_zero_render_seen());
  EXPECT_GT(audibility.stationarity().noise_power()[64], 10.0f);
}

// Render history for the analyzer: the read slot holds `spectrum` and a block of
// amplitude `amplitude`.
struct AnalyzerFixture {
  BlockBuffer blocks{8, 2, 1};
  SpectrumBuffer spectra{8, 1};
  FftBuffer ffts{8, 1};
  RenderBuffer view{blocks, spectra, ffts};
  void set(const PowerSpectrum& spectrum, float amplitude, float band1_amplitude = 0.0f) {
    for (auto& slot : spectra.buffer) slot[0] = spectrum;
    for (auto& b : blocks.buffer) {
      for (auto& v : b.view(0, 0)) v = amplitude;
      for (auto& v : b.view(1, 0)) v = band1_amplitude;
    }
  }
};

PowerSpectrum with_peak(std::size_t bin, float peak, float rest) {
  PowerSpectrum s = constant(rest);
  s[bin] = peak;
  return s;
}

TEST(RenderSignalAnalyzerTest, NarrowBandCountersAndPoorExcitation) {
  AnalyzerFixture f;
  render_signal_analyzer::RenderSignalAnalyzer analyzer{EchoCanceller3Config{}};
  f.set(with_peak(16, 3.01f, 1.0f), 0.0f);
  for (int i = 1; i <= 11; ++i) {
    analyzer.update(f.view, 0);
    EXPECT_EQ(analyzer.narrow_band_counters()[15], static_cast<std::uint64_t>(i));
    EXPECT_EQ(analyzer.poor_signal_excitation(), i >= 11) << i;
  }
  EXPECT_EQ(analyzer.narrow_band_counters()[14], 0u);
  // Exactly three times the neighbours is not narrow.
  f.set(with_peak(16, 3.0f, 1.0f), 0.0f);
  analyzer.update(f.view, 0);
  EXPECT_EQ(analyzer.narrow_band_counters()[15], 0u);
  EXPECT_FALSE(analyzer.poor_signal_excitation());
  // Without a delay every counter is cleared.
  f.set(with_peak(16, 10.0f, 1.0f), 0.0f);
  analyzer.update(f.view, 0);
  analyzer.update(f.view, std::nullopt);
  EXPECT_EQ(analyzer.narrow_band_counters()[15], 0u);
}

TEST(RenderSignalAnalyzerTest, StrongPeakNeedsAmplitudeAndDominanceAndIsHeld) {
  struct Case {
    const char* name;
    std::size_t bin;
    float peak;
    float amplitude;
    float band1;
    bool detected;
  };
  const Case cases[] = {
      {"clear", 20, 1001.0f, 101.0f, 0.0f, true},
      {"bin zero", 0, 1e6f, 1000.0f, 0.0f, false},
      {"exactly 100 times", 20, 1000.0f, 1000.0f, 0.0f, false},
      {"amplitude exactly 100", 20, 1e6f, 100.0f, 0.0f, false},
      {"amplitude from band 1", 20, 1e6f, 5.0f, 150.0f, true},
  };
  for (const auto& c : cases) {
    AnalyzerFixture f;
    render_signal_analyzer::RenderSignalAnalyzer analyzer{EchoCanceller3Config{}};
    f.set(with_peak(c.bin, c.peak, 10.0f), c.amplitude, c.band1);
    analyzer.update(f.view, std::nullopt);
    EXPECT_EQ(analyzer.narrow_peak_band().has_value(), c.detected) << c.name;
    if (c.detected) {
      EXPECT_EQ(*analyzer.narrow_peak_band(), c.bin) << c.name;
    }
  }

  // Held for 13 further blocks after the last detection.
  AnalyzerFixture f;
  render_signal_analyzer::RenderSignalAnalyzer analyzer{EchoCanceller3Config{}};
  f.set(with_peak(20, 1e6f, 10.0f), 1000.0f);
  analyzer.update(f.view, std::nullopt);
  f.set(constant(10.0f), 0.0f);
  for (int i = 1; i <= 14; ++i) {
    analyzer.update(f.view, std::nullopt);
    EXPECT_EQ(analyzer.narrow_peak_band().has_value(), i <= 13) << i;
  }
}

TEST(RenderSignalAnalyzerTest, SyntheticToneThroughTheRenderBuffer) {
  render_delay_buffer::RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4,
                                                EchoCanceller3Config{}, 1, 1);
  render_signal_analyzer::RenderSignalAnalyzer analyzer{EchoCanceller3Config{}};
  Block block(1, 1);
  // 2 kHz is bin 16 exactly: periodic in the 128-point window.
  for (std::size_t b = 0; b < 30; ++b) {
    auto v = block.view(0, 0);
    for (std::size_t k = 0; k < kBlockSize; ++k) {
      const auto n = static_cast<float>(b * kBlockSize + k);
      v[k] = 2000.0f * std::sin(2.0f * std::numbers::pi_v<float> * 2000.0f * n / 16000.0f);
    }
    (void)buffer.insert(block);
    (void)buffer.prepare_capture_processing();
    analyzer.update(buffer.render_buffer(), 0);
  }
  EXPECT_TRUE(analyzer.poor_signal_excitation());
  ASSERT_TRUE(analyzer.narrow_peak_band().has_value());
  EXPECT_EQ(*analyzer.narrow_peak_band(), 16u);
}

struct Frames {
  std::vector<std::vector<float>> data;
  std::vector<std::span<const float>> view;
  Frames(std::size_t channels, bool differ) : data(channels, std::vector<float>(160, 1.0f)) {
    if (differ) data[1][159] = 1.5f;
    for (auto& d : data) view.emplace_back(d);
  }
};

TEST(MultiChannelContentDetectorTest, HysteresisNeedsAnUnbrokenRunAndTimeoutDrops) {
  using multi_channel_content_detector::MultiChannelContentDetector;
  const Frames stereo(2, true);
  const Frames same(2, false);

  MultiChannelContentDetector detector(true, 2, 0.0f, 300, 200);
  EXPECT_FALSE(detector.is_proper_multichannel_content_detected());
  for (int i = 1; i <= 150; ++i) ASSERT_FALSE(detector.update_detection(stereo.view, 2));
  EXPECT_TRUE(detector.is_temporary_multichannel_content_detected());
  ASSERT_FALSE(detector.update_detection(same.view, 2));  // breaks the run
  EXPECT_FALSE(detector.is_temporary_multichannel_content_detected());
  for (int i = 1; i <= 201; ++i) {
    const bool changed = detector.update_detection(stereo.view, 2);
    EXPECT_EQ(changed, i == 201) << i;
  }
  EXPECT_TRUE(detector.is_proper_multichannel_content_detected());
  EXPECT_FALSE(detector.is_temporary_multichannel_content_detected());
  for (int i = 1; i <= 300; ++i) {
    const bool changed = detector.update_detection(same.view, 2);
    EXPECT_EQ(changed, i == 300) << i;
  }
  EXPECT_FALSE(detector.is_proper_multichannel_content_detected());

  // One render channel never counts as stereo.
  const Frames mono(1, false);
  MultiChannelContentDetector single(true, 1, 0.0f, std::nullopt, 0);
  EXPECT_FALSE(single.update_detection(mono.view, 1));
  EXPECT_FALSE(single.is_proper_multichannel_content_detected());

  // The threshold: a difference of 0.5 is not above 0.5.
  MultiChannelContentDetector thresholded(true, 2, 0.5f, std::nullopt, 0);
  EXPECT_FALSE(thresholded.update_detection(stereo.view, 2));
}

TEST(MultiChannelContentDetectorTest, DetectionOffKeepsTheInitialState) {
  using multi_channel_content_detector::MultiChannelContentDetector;
  const Frames stereo(2, true);
  for (const std::int64_t channels : {1, 2}) {
    MultiChannelContentDetector detector(false, channels, 0.0f, 1, 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(detector.update_detection(stereo.view, 2));
    EXPECT_EQ(detector.is_proper_multichannel_content_detected(), channels >= 2);
    EXPECT_FALSE(detector.is_temporary_multichannel_content_detected());
  }
}

}  // namespace
}  // namespace tambrel_aec3
