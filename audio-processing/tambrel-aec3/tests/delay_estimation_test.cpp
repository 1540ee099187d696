// Delay estimation: known lags through the whole block processor, lag voting, drift,
// hysteresis, decimation, channel mixing, the peak rule and render power sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "tambrel_aec3/alignment_mixer.h"
#include "tambrel_aec3/block_processor.h"
#include "tambrel_aec3/decimator.h"
#include "tambrel_aec3/echo_path_delay_estimator.h"
#include "tambrel_aec3/matched_filter.h"
#include "tambrel_aec3/matched_filter_lag_aggregator.h"
#include "tambrel_aec3/render_delay_controller.h"

namespace tambrel_aec3 {
namespace {

struct DelayRecorder final : echo_remover::EchoRemover {
  explicit DelayRecorder(std::vector<EchoPathChange>* changes) : changes_(changes) {}
  void process_capture(const EchoPathChange& change, bool, const std::optional<DelayEstimate>&,
                       const RenderBuffer&, Block*, Block&) override {
    changes_->push_back(change);
  }
  [[nodiscard]] float erl_time_domain() const override { return 1000.0f; }
  [[nodiscard]] float fullband_erle_log2() const override { return 0.0f; }
  std::vector<EchoPathChange>* changes_;
};

// Render noise and a capture that repeats it `delay` samples later.
class DelayedStream {
 public:
  explicit DelayedStream(std::size_t seed) : rng_(static_cast<std::uint32_t>(seed)) {}
  void next(std::size_t delay, Block& render, Block& capture) {
    for (std::size_t k = 0; k < kBlockSize; ++k) {
      history_.push_back(noise_(rng_));
      render.view(0, 0)[k] = history_.back();
      const std::size_t n = history_.size() - 1;
      capture.view(0, 0)[k] = n >= delay ? history_[n - delay] : 0.0f;
    }
  }

 private:
  std::mt19937 rng_;
  std::normal_distribution<float> noise_{0.0f, 2000.0f};
  std::vector<float> history_;
};

struct LagCase {
  std::size_t delay_samples;
  tambrel_simd::SimdBackend backend;
};

class KnownLagTest : public ::testing::TestWithParam<LagCase> {};

TEST_P(KnownLagTest, EstimatedDelayMatchesTheLagInBlocks) {
  const auto [delay, backend] = GetParam();
  std::vector<EchoPathChange> changes;
  block_processor::BlockProcessor processor(backend, EchoCanceller3Config{}, 16000, 1, 1,
                                            std::make_unique<DelayRecorder>(&changes));
  DelayedStream stream(delay);
  Block render(1, 1);
  Block capture(1, 1);
  for (int i = 0; i < 400; ++i) {
    stream.next(delay, render, capture);
    processor.buffer_render(render);
    processor.process_capture(false, false, nullptr, capture);
  }
  const auto& estimate = processor.delay_estimate();
  ASSERT_TRUE(estimate.has_value());
  // The onset is reported with the 32-sample headroom taken off, in whole blocks.
  EXPECT_EQ(estimate->delay, (delay - 32) / 64);
  EXPECT_EQ(estimate->quality, DelayQuality::Refined);
  EXPECT_EQ(processor.render_delay_buffer().aligned_delay(), estimate->delay);
  std::size_t new_delays = 0;
  for (const auto& c : changes) new_delays += c.delay_change == DelayAdjustment::NewDelay ? 1 : 0;
  EXPECT_GE(new_delays, 1u);
  EXPECT_LE(new_delays, 3u);
  EXPECT_EQ(processor.get_metrics().delay_ms, 4 * static_cast<std::int32_t>(estimate->delay));
}

INSTANTIATE_TEST_SUITE_P(
    Lags, KnownLagTest,
    ::testing::Values(LagCase{40, tambrel_simd::SimdBackend::vector4},
                      LagCase{660, tambrel_simd::SimdBackend::vector4},
                      LagCase{1800, tambrel_simd::SimdBackend::vector4},  // two filters overlap
                      LagCase{2368, tambrel_simd::SimdBackend::vector4},
                      LagCase{7730, tambrel_simd::SimdBackend::vector4},
                      LagCase{660, tambrel_simd::SimdBackend::scalar},
                      LagCase{1800, tambrel_simd::SimdBackend::scalar}));

TEST(DelayEstimationTest, ADelayChangeMidStreamIsReacquired) {
  std::vector<EchoPathChange> changes;
  block_processor::BlockProcessor processor(tambrel_simd::SimdBackend::vector4,
                                            EchoCanceller3Config{}, 16000, 1, 1,
                                            std::make_unique<DelayRecorder>(&changes));
  DelayedStream stream(9);
  Block render(1, 1);
  Block capture(1, 1);
  for (int i = 0; i < 400; ++i) {
    stream.next(1300, render, capture);
    processor.buffer_render(render);
    processor.process_capture(false, false, nullptr, capture);
  }
  ASSERT_EQ(processor.delay_estimate()->delay, (1300u - 32) / 64);
  int blocks_to_reacquire = -1;
  for (int i = 0; i < 2500 && blocks_to_reacquire < 0; ++i) {
    stream.next(3000, render, capture);
    processor.buffer_render(render);
    processor.process_capture(false, false, nullptr, capture);
    if (processor.delay_estimate()->delay == (3000u - 32) / 64) blocks_to_reacquire = i;
  }
  EXPECT_GE(blocks_to_reacquire, 0);
  RecordProperty("blocks_to_reacquire", blocks_to_reacquire);
}

TEST(DelayEstimationTest, SilentRenderCastsNoVote) {
  block_processor::BlockProcessor processor(EchoCanceller3Config{}, 16000, 1, 1);
  Block render(1, 1);
  Block capture(1, 1);
  for (auto& v : capture.view(0, 0)) v = 500.0f;
  for (int i = 0; i < 300; ++i) {
    for (auto& v : render.view(0, 0)) v = (i % 2 == 0) ? 10.0f : -10.0f;
    processor.buffer_render(render);
    processor.process_capture(false, false, nullptr, capture);
  }
  EXPECT_FALSE(processor.delay_estimate().has_value());
}

TEST(LagAggregatorTest, VotesWithHeadroomAndReportsCoarseThenRefined) {
  struct Case {
    bool track_onset;
    std::uint64_t delay;
  };
  for (const Case c : {Case{true, 16}, Case{false, 17}}) {
    EchoCanceller3Config config;
    config.delay.track_echo_onset = c.track_onset;
    matched_filter_lag_aggregator::MatchedFilterLagAggregator aggregator(config, 2432);
    EXPECT_EQ(aggregator.histogram().size(), 2433u);
    const matched_filter::LagEstimate lag{25, 25};
    for (int k = 1; k <= 21; ++k) {
      const auto result = aggregator.aggregate(lag);
      EXPECT_EQ(aggregator.histogram()[17], k);
      EXPECT_EQ(aggregator.histogram()[0], -k);  // empty vote slots leave bin 0
      if (k <= 5) {
        EXPECT_FALSE(result.has_value()) << k;
        continue;
      }
      ASSERT_TRUE(result.has_value()) << k;
      EXPECT_EQ(result->delay, c.delay);
      EXPECT_EQ(result->quality, k <= 20 ? DelayQuality::Coarse : DelayQuality::Refined) << k;
    }
    EXPECT_TRUE(aggregator.converged_once());
    EXPECT_FALSE(aggregator.aggregate(std::nullopt).has_value());
    aggregator.reset(true);
    EXPECT_FALSE(aggregator.converged_once());
    EXPECT_EQ(aggregator.histogram()[17], 0);
  }
}

// The peak bin is the histogram's last bin with the largest count after every vote, also
// while votes leave the peak, ties form between bins and after a reset.
TEST(LagAggregatorTest, PeakBinIsTheLastLargestBinAfterEveryVote) {
  EchoCanceller3Config config;
  config.delay.track_echo_onset = false;
  matched_filter_lag_aggregator::MatchedFilterLagAggregator aggregator(config, 2432);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> jitter(0, 3);
  for (int i = 0; i < 3000; ++i) {
    if (i == 1700) aggregator.reset(false);
    // The favoured lag moves every 400 votes; the jitter makes neighbouring bins tie.
    const auto lag = static_cast<std::uint64_t>(40 + 200 * (i / 400) + 4 * jitter(rng));
    (void)aggregator.aggregate(matched_filter::LagEstimate{lag, lag});
    const auto& h = aggregator.histogram();
    std::size_t best = 0;
    for (std::size_t b = 0; b < h.size(); ++b) {
      if (h[b] >= h[best]) best = b;
    }
    ASSERT_EQ(static_cast<std::size_t>(aggregator.peak_bin()), best) << "vote " << i;
  }
}

TEST(DriftDetectorTest, CreepingDelaysAreProbableThenVerifiedAndSteadyDelaysClearIt) {
  using echo_path_delay_estimator::DriftLevel;
  echo_path_delay_estimator::DriftDetector detector;
  const std::pair<std::int32_t, DriftLevel> steps[] = {{10, DriftLevel::None},
                                                       {11, DriftLevel::None},
                                                       {12, DriftLevel::Probable},
                                                       {13, DriftLevel::Verified}};
  for (const auto& [delay, level] : steps) {
    detector.update(delay);
    EXPECT_EQ(detector.level(), level) << delay;
  }
  for (int i = 0; i < 7500; ++i) detector.update(13);
  EXPECT_EQ(detector.level(), DriftLevel::Verified);
  detector.update(13);
  EXPECT_EQ(detector.level(), DriftLevel::None);

  echo_path_delay_estimator::DriftDetector down;
  for (const std::int32_t d : {20, 19, 18}) down.update(d);
  EXPECT_EQ(down.level(), DriftLevel::Probable);
}

TEST(RenderDelayControllerTest, HysteresisHoldsOnlySmallIncreases) {
  struct Case {
    std::optional<std::uint64_t> current;
    std::uint64_t fresh;
    std::int64_t limit;
    std::uint64_t reported;
  };
  const Case cases[] = {
      {5, 6, 1, 5}, {5, 7, 1, 7}, {5, 4, 1, 4}, {5, 6, 0, 6}, {std::nullopt, 6, 1, 6},
      {5, 5, 1, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(render_delay_controller::apply_hysteresis(c.current, c.fresh, c.limit), c.reported)
        << c.fresh;
  }
}

TEST(DecimatorTest, PassBandsAndRejectedBands) {
  struct Case {
    std::size_t factor;
    float frequency_hz;
    float min_gain;
    float max_gain;
  };
  // Factor 4 keeps about 1 to 2 kHz (the high-pass removes the low end); factor 8 keeps
  // a narrow band around 1.4 kHz, which folds below its 1 kHz output Nyquist.
  const Case cases[] = {{4, 1500.0f, 0.7f, 1.3f}, {4, 3500.0f, 0.0f, 0.05f},
                        {4, 20.0f, 0.0f, 0.01f},  {8, 1400.0f, 0.7f, 1.3f},
                        {8, 300.0f, 0.0f, 0.01f}, {8, 3500.0f, 0.0f, 0.01f}};
  for (const auto& c : cases) {
    decimator::Decimator decimator(c.factor);
    std::vector<float> out(64 / c.factor);
    std::array<float, 64> in{};
    float peak = 0.0f;
    for (std::size_t block = 0; block < 400; ++block) {
      for (std::size_t k = 0; k < 64; ++k) {
        const auto n = static_cast<float>(block * 64 + k);
        in[k] =
            1000.0f * std::sin(2.0f * std::numbers::pi_v<float> * c.frequency_hz * n / 16000.0f);
      }
      decimator.decimate(in, out);
      if (block >= 200) {
        for (const float v : out) peak = std::max(peak, std::fabs(v));
      }
    }
    EXPECT_GE(peak / 1000.0f, c.min_gain) << c.factor << " " << c.frequency_hz;
    EXPECT_LE(peak / 1000.0f, c.max_gain) << c.factor << " " << c.frequency_hz;
  }
}

TEST(AlignmentMixerTest, VariantsAndTheAdaptiveChoiceOfTheFirstTwoChannels) {
  Block block(1, 3);
  const std::array<float, 3> levels{200.0f, 0.0f, 1000.0f};
  for (std::size_t c = 0; c < 3; ++c) {
    for (auto& v : block.view(0, c)) v = levels[c];
  }
  std::array<float, kBlockSize> out{};

  alignment_mixer::AlignmentMixer average(3, {10000.0f, true, true, true});
  EXPECT_EQ(average.variant(), alignment_mixer::MixingVariant::Average);
  average.produce_output(block, out);
  EXPECT_FLOAT_EQ(out[0], 400.0f);

  alignment_mixer::AlignmentMixer mono(1, {10000.0f, true, true, true});
  EXPECT_EQ(mono.variant(), alignment_mixer::MixingVariant::Fixed);

  // Channel 2 is strongest until channel 0 has had more than 125 strong blocks; then
  // only channels 0 and 1 count and the choice of channel 2 is dropped.
  alignment_mixer::AlignmentMixer adaptive(3, {10000.0f, false, true, true});
  ASSERT_EQ(adaptive.variant(), alignment_mixer::MixingVariant::Adaptive);
  for (int i = 1; i <= 127; ++i) {
    adaptive.produce_output(block, out);
    EXPECT_EQ(adaptive.selected_channel(), i <= 126 ? 2u : 0u) << i;
    EXPECT_EQ(out[0], levels[adaptive.selected_channel()]);
  }

  alignment_mixer::AlignmentMixer any_channel(3, {10000.0f, false, true, false});
  for (int i = 0; i < 200; ++i) any_channel.produce_output(block, out);
  EXPECT_EQ(any_channel.selected_channel(), 2u);
}

TEST(MatchedFilterTest, PeakIndexRule) {
  struct Case {
    std::vector<float> h;
    std::size_t peak;
  };
  const Case cases[] = {
      {{5.0f}, 0},
      {{1.0f, -3.0f, 2.0f, 0.0f}, 1},
      {{3.0f, -3.0f, 1.0f, 0.0f}, 0},       // equal squares: the even winner
      {{0.0f, 1.0f, 0.0f, 1.0f, 2.0f}, 4},  // the last tap is checked on its own
      {{0.0f, 2.0f, 0.0f, 0.0f, 2.0f}, 1},  // ...and must be strictly larger
      {{0.0f, 0.0f, 4.0f, 0.0f, 0.0f, 4.0f, 1.0f}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(matched_filter::max_square_peak_index(c.h), c.peak);

  // Filter-sized inputs: equal squares of one parity far apart keep the earlier, the
  // parity rule holds across the whole filter, and taps near the end still count.
  struct LongCase {
    std::size_t length;
    std::vector<std::pair<std::size_t, float>> taps;
    std::size_t peak;
  };
  const LongCase long_cases[] = {
      {64, {{10, -3.0f}, {6, 3.0f}}, 6},
      {64, {{4, 3.0f}, {2, -3.0f}}, 2},
      {64, {{22, -3.0f}, {40, 3.0f}, {6, 2.0f}}, 22},
      {64, {{13, -2.0f}, {9, 2.0f}, {4, 1.0f}}, 9},
      {64, {{15, 2.0f}, {11, -2.0f}}, 11},
      {64, {{7, 3.0f}, {10, 3.0f}}, 10},
      {61, {{3, 1.0f}, {57, 2.0f}}, 57},
      {64, {{5, 1.0f}, {63, 5.0f}}, 63},
      {512, {{300, 4.0f}, {200, -4.0f}, {301, 3.0f}}, 200},
      {64, {{5, std::numeric_limits<float>::quiet_NaN()}, {9, 2.0f}}, 9},  // NaN never wins
  };
  for (const auto& c : long_cases) {
    std::vector<float> h(c.length, 0.0f);
    for (const auto& [at, v] : c.taps) h[at] = v;
    EXPECT_EQ(matched_filter::max_square_peak_index(h), c.peak) << c.length;
  }
}

TEST(MatchedFilterTest, PeakIndexFollowsTheRuleOnRandomFilters) {
  // The rule tap by tap; coarse values make equal squares of both signs common.
  const auto rule = [](const std::vector<float>& h) {
    std::size_t even = 0;
    std::size_t odd = 1;
    for (std::size_t k = 2; k + 1 < h.size(); k += 2) {
      if (h[k] * h[k] > h[even] * h[even]) even = k;
      if (h[k + 1] * h[k + 1] > h[odd] * h[odd]) odd = k + 1;
    }
    std::size_t best = h[odd] * h[odd] > h[even] * h[even] ? odd : even;
    if (h.back() * h.back() > h[best] * h[best]) best = h.size() - 1;
    return best;
  };
  const auto chosen = tambrel_simd::lane_width();
  for (const auto width : {tambrel_simd::LaneWidth::sse2, tambrel_simd::LaneWidth::avx2}) {
    tambrel_simd::set_lane_width(width);
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> level(-6, 6);
    for (const std::size_t length : {8u, 12u, 64u, 256u, 512u}) {
      for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> h(length);
        for (auto& v : h) v = static_cast<float>(level(rng)) * 0.25f;
        ASSERT_EQ(matched_filter::max_square_peak_index(h), rule(h)) << length << " " << trial;
      }
    }
  }
  tambrel_simd::set_lane_width(chosen);
}

TEST(MatchedFilterTest, ScalarAndVectorFormsAndBothLaneWidthsAdaptAlikeAcrossTheRingEnd) {
  struct Case {
    bool onset;
    std::size_t filters;  // more than six take two interleaved passes
    std::size_t ring;
  };
  for (const Case c : {Case{false, 5, 2448}, Case{true, 5, 2448}, Case{true, 8, 3672}}) {
    SCOPED_TRACE(::testing::Message() << (c.onset ? "onset tracking, " : "no onset tracking, ")
                                    << c.filters << " filters");
    EchoCanceller3Config config;
    config.delay.track_echo_onset = c.onset;
    config.delay.num_matched_filters = c.filters;
    const auto chosen = tambrel_simd::lane_width();
    tambrel_simd::set_lane_width(tambrel_simd::LaneWidth::sse2);
    matched_filter::MatchedFilter narrow(tambrel_simd::SimdBackend::vector4, config);
    tambrel_simd::set_lane_width(tambrel_simd::LaneWidth::avx2);
    matched_filter::MatchedFilter vec(tambrel_simd::SimdBackend::vector4, config);
    tambrel_simd::set_lane_width(chosen);
    matched_filter::MatchedFilter sca(tambrel_simd::SimdBackend::scalar, config);
    DownsampledRenderBuffer render(c.ring);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    for (auto& v : render.buffer) v = noise(rng);
    std::vector<float> capture(16);
    for (int step = 0; step < 200; ++step) {
      // Move the read position so that the filters' ranges cross the end of the ring.
      render.read = (c.ring - 16 * static_cast<std::size_t>(step) + 2000) % c.ring;
      for (std::size_t j = 0; j < 16; ++j) {
        capture[j] = 0.8f * render.buffer[(render.read + 15 - j + 100) % c.ring];
      }
      vec.update(render, capture, false);
      narrow.update(render, capture, false);
      sca.update(render, capture, false);
    }
    // The vector form loads eight taps at a time where the processor can: same bits.
    EXPECT_EQ(vec.lag_estimate(), narrow.lag_estimate());
    for (std::size_t n = 0; n < vec.num_filters(); ++n) {
      ASSERT_EQ(std::memcmp(vec.filter(n).data(), narrow.filter(n).data(),
                            vec.filter_length() * sizeof(float)),
                0)
          << "filter " << n;
    }
    ASSERT_TRUE(vec.lag_estimate().has_value());
    EXPECT_EQ(vec.lag_estimate(), sca.lag_estimate());
    EXPECT_EQ(vec.lag_estimate()->lag, 100u);
    for (std::size_t n = 0; n < vec.num_filters(); ++n) {
      for (std::size_t k = 0; k < vec.filter_length(); ++k) {
        ASSERT_NEAR(vec.filter(n)[k], sca.filter(n)[k], 1e-3f) << n << " " << k;
      }
    }
    EXPECT_EQ(vec.lag_estimate()->onset_lag, 100u);
  }
}

TEST(MatchedFilterTest, BothLaneWidthsAgreeWhereOnlySomeFiltersAdapt) {
  // Loud and quiet stretches of 600 samples: as the read position moves, filters whose
  // windows lie in a quiet stretch stop adapting, at some samples of a block or at all,
  // while the others go on, the filter of the last best lag among either kind.
  // Four, five and six filters: the window energies take every count of filters side by
  // side up to five.
  struct Case {
    bool onset;
    std::size_t filters;
  };
  for (const Case c : {Case{true, 5}, Case{false, 5}, Case{true, 4}, Case{false, 6}}) {
    SCOPED_TRACE(::testing::Message() << (c.onset ? "onset tracking, " : "no onset tracking, ")
                                    << c.filters << " filters");
    EchoCanceller3Config config;
    config.delay.track_echo_onset = c.onset;
    config.delay.num_matched_filters = c.filters;
    const auto chosen = tambrel_simd::lane_width();
    tambrel_simd::set_lane_width(tambrel_simd::LaneWidth::sse2);
    matched_filter::MatchedFilter narrow(tambrel_simd::SimdBackend::vector4, config);
    tambrel_simd::set_lane_width(tambrel_simd::LaneWidth::avx2);
    matched_filter::MatchedFilter wide(tambrel_simd::SimdBackend::vector4, config);
    tambrel_simd::set_lane_width(chosen);
    const std::size_t ring = 16 * (24 * c.filters + 33);
    DownsampledRenderBuffer render(ring);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    for (std::size_t i = 0; i < ring; ++i) {
      render.buffer[i] = noise(rng) * ((i / 600) % 2 == 0 ? 1.0f : 0.02f);
    }
    std::vector<float> capture(16);
    for (std::size_t step = 0; step < 400; ++step) {
      render.read = (ring - 7 * step) % ring;
      for (std::size_t j = 0; j < 16; ++j) {
        capture[j] = 0.8f * render.buffer[(render.read + 15 - j + 100) % ring];
      }
      wide.update(render, capture, false);
      narrow.update(render, capture, false);
      ASSERT_EQ(wide.lag_estimate(), narrow.lag_estimate()) << "step " << step;
    }
    for (std::size_t n = 0; n < wide.num_filters(); ++n) {
      ASSERT_EQ(std::memcmp(wide.filter(n).data(), narrow.filter(n).data(),
                            wide.filter_length() * sizeof(float)),
                0)
          << "filter " << n;
    }
  }
}

TEST(RenderBufferTest, SpectralSumsWalkOlderSlots) {
  BlockBuffer blocks(4, 1, 2);
  SpectrumBuffer spectra(4, 2);
  FftBuffer ffts(4, 2);
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t c = 0; c < 2; ++c)
      spectra.buffer[s][c].fill(static_cast<float>(1u << s) * (c + 1));
  }
  spectra.read = 3;
  const RenderBuffer view(blocks, spectra, ffts);
  std::array<float, kFftLengthBy2Plus1> shorter{};
  std::array<float, kFftLengthBy2Plus1> longer{};
  view.spectral_sums(2, 2, shorter, longer);
  EXPECT_EQ(shorter, longer);
  EXPECT_FLOAT_EQ(shorter[10], 3.0f * (8.0f + 1.0f));  // slots 3 and 0, both channels
  view.spectral_sums(1, 3, shorter, longer);
  EXPECT_FLOAT_EQ(shorter[0], 3.0f * 8.0f);
  EXPECT_FLOAT_EQ(longer[64], 3.0f * (8.0f + 1.0f + 2.0f));
}

}  // namespace
}  // namespace tambrel_aec3
