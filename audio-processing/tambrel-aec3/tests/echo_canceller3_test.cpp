// The front end: capture latency, block cadence, the fixed capture delay, the linear
// output misuse, the render queue, saturation, stream delay, re-initialisation on
// stereo render, metrics and allocation.
#include "tambrel/echo_canceller3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "base/log/testing/capture_sink.h"
#include "base/testing/allocation_counter.h"
#include "tambrel_aec3/fast_log2.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel::echo_canceller3 {
namespace {

using tambrel_aec3::kFrameLength;

// A frame of bands × channels slices with storage.
struct Frame {
  Frame(std::size_t bands, std::size_t channels)
      : channels_(channels), data(bands * channels, std::vector<float>(kFrameLength, 0.0f)) {
    for (auto& d : data) {
      views.emplace_back(d);
      const_views.emplace_back(d);
    }
  }
  std::vector<float>& at(std::size_t band, std::size_t channel) {
    return data[band * channels_ + channel];
  }
  std::size_t channels_;
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> views;
  std::vector<std::span<const float>> const_views;
};

// Distinct per band, channel and sample index.
float signal(std::size_t band, std::size_t channel, std::size_t n) {
  return std::sin(0.01f * static_cast<float>(n) * static_cast<float>(band + 1)) * 1000.0f +
         static_cast<float>(channel) * 7.0f + static_cast<float>(n % 13);
}

void fill(Frame& f, std::size_t bands, std::size_t channels, std::size_t frame_index) {
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t k = 0; k < kFrameLength; ++k) {
        f.at(b, c)[k] = signal(b, c, frame_index * kFrameLength + k);
      }
    }
  }
}

struct Layout {
  std::size_t rate;
  std::size_t capture_channels;
};

class LatencyTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LatencyTest, WithoutRenderTheCaptureComesBackDelayedBy64Samples) {
  const auto [rate, channels] = GetParam();
  const std::size_t bands = rate / 16000;
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, rate, 1, channels);
  Frame f(bands, channels);
  for (std::size_t i = 0; i < 5; ++i) {
    fill(f, bands, channels, i);
    aec.process_capture(f.views, {}, false);
    for (std::size_t b = 0; b < bands; ++b) {
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t k = 0; k < kFrameLength; ++k) {
          const std::size_t n = i * kFrameLength + k;
          const float expected = n < 64 ? 0.0f : signal(b, c, n - 64);
          ASSERT_EQ(f.at(b, c)[k], expected) << "frame " << i << " b" << b << " c" << c;
        }
      }
    }
  }
  // Two frames are five blocks.
  EXPECT_EQ(aec.block_processor().capture_blocks(), 12u);
  EXPECT_EQ(aec.capture_blocker().buffered(0, 0), 32u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LatencyTest,
                         ::testing::Values(Layout{16000, 1}, Layout{32000, 2}, Layout{48000, 1},
                                           Layout{48000, 3}));

TEST(EchoCanceller3Test, AudioBufferFramesGoThroughTheSameLatency) {
  // 16 kHz uses the full-band data, 32 kHz the two split bands.
  for (const std::size_t rate : {16000u, 32000u}) {
    const std::size_t bands = rate / 16000;
    audio_buffer::AudioBuffer buffer(rate, 1, rate, 1, rate);
    ASSERT_EQ(buffer.has_split_data(), bands > 1);
    const auto band = [&](std::size_t b) {
      return buffer.has_split_data() ? buffer.split_band(0, b) : buffer.channel(0);
    };
    EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, rate, 1, 1);
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t k = 0; k < kFrameLength; ++k)
          band(b)[k] = signal(b, 0, i * kFrameLength + k);
      }
      aec.process_capture(buffer, nullptr, false);
      for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t k = 64; k < kFrameLength; ++k) {
          ASSERT_EQ(band(b)[k], signal(b, 0, i * kFrameLength + k - 64)) << rate << " b" << b;
        }
      }
    }
  }
}

TEST(EchoCanceller3Test, FixedCaptureDelayDelaysTheBlockPathAcrossFrames) {
  EchoCanceller3Config config;
  config.delay.fixed_capture_delay_samples = 200;
  EchoCanceller3 aec(config, std::nullopt, 16000, 1, 1);
  Frame f(1, 1);
  for (std::size_t i = 0; i < 6; ++i) {
    fill(f, 1, 1, i);
    aec.process_capture(f.views, {}, false);
    for (std::size_t k = 0; k < kFrameLength; ++k) {
      const std::size_t n = i * kFrameLength + k;
      const float expected = n < 264 ? 0.0f : signal(0, 0, n - 264);
      ASSERT_EQ(f.at(0, 0)[k], expected) << "n " << n;
    }
  }
}

TEST(EchoCanceller3Test, LinearOutputWithoutTheLinearPathLogsAndLeavesTheFrame) {
  base::log::testing::CaptureSink sink;
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  Frame render(1, 1);
  fill(render, 1, 1, 3);
  ASSERT_TRUE(aec.insert_render(render.const_views));
  Frame capture(1, 1);
  fill(capture, 1, 1, 0);
  const auto before = capture.data;
  Frame linear(1, 1);
  aec.process_capture(capture.views, linear.views, false);
  EXPECT_EQ(capture.data, before);
  EXPECT_EQ(aec.queued_render_frames(), 1u);
  EXPECT_EQ(aec.block_processor().capture_blocks(), 0u);
  EXPECT_TRUE(
      sink.contains("Trying to retrieve the linear AEC output without properly configuring AEC3."));

  // Later frames without a linear output are processed normally.
  aec.process_capture(capture.views, {}, false);
  EXPECT_EQ(aec.queued_render_frames(), 0u);
  EXPECT_EQ(aec.block_processor().capture_blocks(), 2u);
}

TEST(EchoCanceller3Test, LinearOutputIsFramedWhenConfigured) {
  EchoCanceller3Config config;
  config.filter.export_linear_output = true;
  EchoCanceller3 aec(config, std::nullopt, 16000, 1, 2);
  Frame capture(1, 2);
  Frame linear(1, 2);
  for (auto& d : linear.data) std::fill(d.begin(), d.end(), 5.0f);
  fill(capture, 1, 2, 0);
  aec.process_capture(capture.views, linear.views, false);
  // The framer's initial zeros (and the silent linear block before render) come out.
  for (const auto& d : linear.data) {
    for (const float v : d) EXPECT_EQ(v, 0.0f);
  }
}

TEST(EchoCanceller3Test, FullRenderQueueDropsTheNewFrameAndCountsIt) {
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
  Frame render(1, 1);
  for (std::size_t i = 0; i < RenderQueue::kCapacity; ++i) {
    fill(render, 1, 1, i);
    ASSERT_TRUE(aec.insert_render(render.const_views)) << i;
  }
  EXPECT_FALSE(aec.insert_render(render.const_views));
  EXPECT_FALSE(aec.insert_render(render.const_views));
  EXPECT_EQ(aec.dropped_render_frames(), 2u);
  EXPECT_EQ(aec.queued_render_frames(), 100u);

  Frame capture(1, 1);
  aec.process_capture(capture.views, {}, false);
  EXPECT_EQ(aec.queued_render_frames(), 0u);
  EXPECT_TRUE(aec.insert_render(render.const_views));
  EXPECT_EQ(aec.dropped_render_frames(), 2u);
}

TEST(RenderQueueTest, OneProducerAndOneConsumerSeeEveryFrameInOrder) {
  RenderQueue queue(1, 1);
  constexpr int kFrames = 20000;
  std::thread producer([&] {
    RenderFrame f(1, 1);
    for (int i = 0; i < kFrames; ++i) {
      f.samples(0, 0)[0] = static_cast<float>(i);
      f.samples(0, 0)[159] = static_cast<float>(-i);
      while (!queue.insert(f)) std::this_thread::yield();
    }
  });
  RenderFrame out(1, 1);
  int expected = 0;
  while (expected < kFrames) {
    if (!queue.remove(out)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(out.samples(0, 0)[0], static_cast<float>(expected));
    ASSERT_EQ(out.samples(0, 0)[159], static_cast<float>(-expected));
    ++expected;
  }
  producer.join();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(EchoCanceller3Test, CaptureSaturationThreshold) {
  struct Case {
    float peak;
    bool saturated;
  };
  const Case cases[] = {{32699.0f, false}, {32700.0f, true}, {-32700.0f, true}, {0.0f, false}};
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 2);
  audio_buffer::AudioBuffer buffer(16000, 2, 16000, 2, 16000);
  for (const auto& c : cases) {
    std::fill(buffer.channel(0).begin(), buffer.channel(0).end(), 0.0f);
    std::fill(buffer.channel(1).begin(), buffer.channel(1).end(), 0.0f);
    buffer.channel(1)[77] = c.peak;
    aec.check_capture_saturation(buffer);
    EXPECT_EQ(aec.capture_saturated(), c.saturated) << c.peak;
  }
}

TEST(EchoCanceller3Test, StreamDelayBecomesBlocksOfTheRenderBuffer) {
  struct Case {
    std::int32_t delay_ms;
    std::uint64_t fixed;
    std::int32_t blocks;
  };
  const Case cases[] = {{100, 0, 25}, {3, 0, 0}, {4, 0, 1}, {100, 200, 28}, {0, 0, 0}};
  for (const auto& c : cases) {
    EchoCanceller3Config config;
    config.delay.fixed_capture_delay_samples = c.fixed;
    EchoCanceller3 aec(config, std::nullopt, 16000, 1, 1);
    aec.set_stream_delay(c.delay_ms);
    EXPECT_EQ(aec.block_processor().render_delay_buffer().external_delay(), c.blocks)
        << c.delay_ms << " ms, " << c.fixed;
  }
}

TEST(EchoCanceller3Test, MetricsAfterConstruction) {
  EchoCanceller3 aec(EchoCanceller3Config{},
                     tambrel_aec3::config::create_default_multichannel_config(), 16000, 1, 1);
  const auto m = aec.get_metrics();
  EXPECT_EQ(m.delay_ms, 16);
  EXPECT_DOUBLE_EQ(m.echo_return_loss_db, -30.0);
  EXPECT_NEAR(m.echo_return_loss_enhancement_db, 3.0103 * tambrel_aec3::fast_log2(1.001f), 1e-6);
  EXPECT_LT(std::abs(m.echo_return_loss_enhancement_db), 0.2);
}

TEST(EchoCanceller3Test, MultichannelConfigurationDiffersInExactlySixValues) {
  const EchoCanceller3Config single;
  auto multi = tambrel_aec3::config::create_default_multichannel_config();
  EXPECT_NE(multi, single);
  EXPECT_EQ(multi.filter.coarse.length_blocks, 11u);
  EXPECT_EQ(multi.filter.coarse.step, 0.95f);
  EXPECT_EQ(multi.filter.coarse_initial.length_blocks, 11u);
  EXPECT_EQ(multi.filter.coarse_initial.step, 0.95f);
  EXPECT_EQ(multi.suppressor.normal_tuning.max_gain_increase, 1.5f);
  EXPECT_EQ(multi.suppressor.normal_tuning.max_low_band_gain_decrease, 0.35f);
  multi.filter.coarse = single.filter.coarse;
  multi.filter.coarse_initial = single.filter.coarse_initial;
  multi.suppressor.normal_tuning.max_gain_increase =
      single.suppressor.normal_tuning.max_gain_increase;
  multi.suppressor.normal_tuning.max_low_band_gain_decrease =
      single.suppressor.normal_tuning.max_low_band_gain_decrease;
  EXPECT_EQ(multi, single);
}

TEST(EchoCanceller3Test, StereoRenderSwitchesToTheMultichannelPathAfterTheHysteresis) {
  EchoCanceller3Config config;
  config.multi_channel.stereo_hysteresis_seconds = 0.05f;  // 5 frames
  EchoCanceller3 aec(config, tambrel_aec3::config::create_default_multichannel_config(), 16000, 2,
                     1);
  EXPECT_FALSE(aec.multichannel_active());
  EXPECT_EQ(aec.render_channels_in_use(), 1u);
  Frame render(1, 2);
  Frame capture(1, 1);
  for (std::size_t i = 0; i < 6; ++i) {
    fill(render, 1, 2, i);  // channels differ
    ASSERT_TRUE(aec.insert_render(render.const_views));
    aec.process_capture(capture.views, {}, false);
    EXPECT_EQ(aec.render_channels_in_use(), i < 5 ? 1u : 2u) << "frame " << i;
  }
  EXPECT_TRUE(aec.multichannel_active());
  // The block processor was rebuilt: it has seen only the three blocks of the sixth
  // frame.
  EXPECT_EQ(aec.block_processor().capture_blocks(), 3u);
}

TEST(EchoCanceller3Test, StereoRenderWithDetectionOffUsesTheMultichannelConfigFromTheStart) {
  EchoCanceller3Config config;
  config.multi_channel.detect_stereo = false;
  EchoCanceller3 aec(config, tambrel_aec3::config::create_default_multichannel_config(), 16000, 2,
                     1);
  EXPECT_TRUE(aec.multichannel_active());
  EXPECT_EQ(aec.render_channels_in_use(), 1u);
}

// Records the gain-change flag of every capture block the echo remover sees.
struct GainChangeRecorder final : tambrel_aec3::echo_remover::EchoRemover {
  explicit GainChangeRecorder(std::vector<bool>* flags) : flags_(flags) {}
  void process_capture(const tambrel_aec3::EchoPathChange& change, bool,
                       const std::optional<tambrel_aec3::DelayEstimate>&,
                       const tambrel_aec3::RenderBuffer&, tambrel_aec3::Block*,
                       tambrel_aec3::Block&) override {
    flags_->push_back(change.gain_change);
  }
  [[nodiscard]] float erl_time_domain() const override { return 1000.0f; }
  [[nodiscard]] float fullband_erle_log2() const override { return 0.0f; }
  std::vector<bool>* flags_;
};

TEST(EchoCanceller3Test, TransientStereoRenderIsDownmixedAndFlaggedAsAGainChange) {
  std::vector<bool> flags;
  EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 2, 1,
                     [&flags](const EchoCanceller3Config& config, std::size_t rate,
                              std::size_t render, std::size_t capture) {
                       return std::make_unique<tambrel_aec3::block_processor::BlockProcessor>(
                           tambrel_simd::SimdBackend::vector4, config, rate, render, capture,
                           std::make_unique<GainChangeRecorder>(&flags));
                     });
  Frame render(1, 2);
  Frame capture(1, 1);
  std::fill(render.at(0, 0).begin(), render.at(0, 0).end(), 100.0f);
  std::fill(render.at(0, 1).begin(), render.at(0, 1).end(), 300.0f);
  ASSERT_TRUE(aec.insert_render(render.const_views));
  aec.process_capture(capture.views, {}, false);
  const auto& blocks = aec.block_processor().render_delay_buffer().blocks();
  EXPECT_EQ(blocks.buffer[blocks.write].view(0, 0)[10], 200.0f);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_TRUE(flags[0]);
  EXPECT_TRUE(flags[1]);

  // Identical channels: channel 0 as it is, no gain change.
  std::fill(render.at(0, 1).begin(), render.at(0, 1).end(), 100.0f);
  ASSERT_TRUE(aec.insert_render(render.const_views));
  aec.process_capture(capture.views, {}, false);
  EXPECT_EQ(blocks.buffer[blocks.write].view(0, 0)[10], 100.0f);
  EXPECT_FALSE(flags.back());
}

TEST(EchoCanceller3Test, RenderHighPassRemovesDcOnlyWhenConfigured) {
  for (const bool high_pass : {false, true}) {
    EchoCanceller3Config config;
    config.filter.high_pass_render_reference = high_pass;
    EchoCanceller3 aec(config, std::nullopt, 16000, 1, 1);
    Frame render(1, 1);
    Frame capture(1, 1);
    std::fill(render.at(0, 0).begin(), render.at(0, 0).end(), 1000.0f);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(aec.insert_render(render.const_views));
      aec.process_capture(capture.views, {}, false);
    }
    const auto& blocks = aec.block_processor().render_delay_buffer().blocks();
    const float last = blocks.buffer[blocks.write].view(0, 0)[63];
    if (high_pass) {
      EXPECT_LT(std::fabs(last), 10.0f);
    } else {
      EXPECT_EQ(last, 1000.0f);
    }
  }
}

TEST(EchoCanceller3Test, EstimatesTheDelayOfRenderEchoedIntoTheCapture) {
  for (const std::size_t delay : {1300u, 3300u}) {
    EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 2000.0f);
    std::vector<float> history;
    Frame render(1, 1);
    Frame capture(1, 1);
    for (int i = 0; i < 250; ++i) {
      for (std::size_t k = 0; k < kFrameLength; ++k) {
        history.push_back(noise(rng));
        render.at(0, 0)[k] = history.back();
        const std::size_t n = history.size() - 1;
        capture.at(0, 0)[k] = n >= delay ? history[n - delay] : 0.0f;
      }
      ASSERT_TRUE(aec.insert_render(render.const_views));
      aec.process_capture(capture.views, {}, false);
    }
    const auto& estimate = aec.block_processor().delay_estimate();
    ASSERT_TRUE(estimate.has_value()) << delay;
    EXPECT_EQ(estimate->delay, (delay - 32) / 64) << delay;
    EXPECT_EQ(aec.get_metrics().delay_ms, 4 * static_cast<std::int32_t>(estimate->delay));
  }
}

TEST(EchoCanceller3Test, BothLaneWidthsCancelToTheSameBits) {
  // Noise through a short echo path 40 ms late, with quiet near-end noise and a pause in
  // the render: the filters adapt, the delay is found and the suppressor works on every
  // frame. Each lane width runs a canceller of its own from construction.
  constexpr int kFrames = 400;
  std::mt19937 rng(23);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<float> far(static_cast<std::size_t>(kFrames) * kFrameLength);
  for (std::size_t n = 0; n < far.size(); ++n) {
    const bool pause = n / kFrameLength >= 200 && n / kFrameLength < 230;
    far[n] = pause ? 0.0f : noise(rng);
  }
  std::vector<float> near(far.size());
  constexpr std::size_t kDelay = 640;
  for (std::size_t n = 0; n < near.size(); ++n) {
    float echo = 0.0f;
    if (n >= kDelay + 2) {
      echo = 0.5f * far[n - kDelay] - 0.2f * far[n - kDelay - 1] + 0.1f * far[n - kDelay - 2];
    }
    near[n] = echo + 0.01f * noise(rng);
  }
  const auto chosen = tambrel_simd::lane_width();
  std::vector<float> out[2];
  for (const auto width : {tambrel_simd::LaneWidth::sse2, tambrel_simd::LaneWidth::avx2}) {
    tambrel_simd::set_lane_width(width);
    EchoCanceller3 aec(EchoCanceller3Config{}, std::nullopt, 16000, 1, 1);
    Frame render(1, 1);
    Frame capture(1, 1);
    auto& o = out[width == tambrel_simd::LaneWidth::avx2];
    for (int i = 0; i < kFrames; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * kFrameLength;
      std::copy_n(far.begin() + static_cast<std::ptrdiff_t>(at), kFrameLength, render.at(0, 0).begin());
      std::copy_n(near.begin() + static_cast<std::ptrdiff_t>(at), kFrameLength,
                  capture.at(0, 0).begin());
      ASSERT_TRUE(aec.insert_render(render.const_views));
      aec.process_capture(capture.views, {}, false);
      o.insert(o.end(), capture.at(0, 0).begin(), capture.at(0, 0).end());
    }
    EXPECT_TRUE(aec.block_processor().delay_estimate().has_value());
  }
  tambrel_simd::set_lane_width(chosen);
  ASSERT_EQ(out[0].size(), out[1].size());
  for (std::size_t n = 0; n < out[0].size(); ++n) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[0][n]), std::bit_cast<std::uint32_t>(out[1][n]))
        << "sample " << n;
  }
}

TEST(EchoCanceller3Test, NoAllocationPerFrameAfterConstruction) {
  EchoCanceller3Config config;
  config.filter.high_pass_render_reference = true;
  config.delay.fixed_capture_delay_samples = 40;
  EchoCanceller3 aec(config, std::nullopt, 32000, 1, 2);
  Frame render(2, 1);
  Frame capture(2, 2);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  const auto run = [&](std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      for (auto& d : render.data) {
        for (auto& v : d) v = noise(rng);
      }
      for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t b = 0; b < 2; ++b) capture.at(b, c) = render.at(b, 0);
      }
      (void)aec.insert_render(render.const_views);
      aec.process_capture(capture.views, {}, false);
    }
  };
  run(20);
  const std::size_t before = base::testing::allocation_count();
  run(200);
  EXPECT_EQ(base::testing::allocation_count(), before);
}

}  // namespace
}  // namespace tambrel::echo_canceller3
