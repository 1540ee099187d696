// The block processor and render delay buffer: read positions after construction and
// reset, external delays, overrun, excess render, underrun, and what the echo remover
// is handed.
#include "tambrel_aec3/block_processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tambrel_aec3/fast_log2.h"

namespace tambrel_aec3 {
namespace {

using render_delay_buffer::BufferingEvent;
using render_delay_buffer::CaptureEvent;
using render_delay_buffer::RenderDelayBuffer;

// Records every call; scales the capture by 0.5 so that its use shows in the output.
struct ScriptedRemover final : echo_remover::EchoRemover {
  struct Call {
    EchoPathChange change;
    bool saturated;
    std::optional<DelayEstimate> delay;
  };
  explicit ScriptedRemover(std::vector<Call>* calls) : calls_(calls) {}
  void process_capture(const EchoPathChange& change, bool saturated,
                       const std::optional<DelayEstimate>& delay, const RenderBuffer& /*render*/,
                       Block* /*linear*/, Block& capture) override {
    calls_->push_back({change, saturated, delay});
    for (auto& v : capture.view(0, 0)) v *= 0.5f;
  }
  [[nodiscard]] float erl_time_domain() const override { return 100.0f; }
  [[nodiscard]] float fullband_erle_log2() const override { return 2.0f; }
  std::vector<Call>* calls_;
};

std::unique_ptr<block_processor::BlockProcessor> make(const EchoCanceller3Config& config,
                                                      std::vector<ScriptedRemover::Call>* calls) {
  return std::make_unique<block_processor::BlockProcessor>(
      tambrel_simd::SimdBackend::vector4, config, 16000, 1, 1,
      std::make_unique<ScriptedRemover>(calls));
}

Block filled_block(float value) {
  Block b(1, 1);
  for (auto& v : b.view(0, 0)) v = value;
  return b;
}

TEST(RenderDelayBufferTest, ReadPositionsAfterConstruction) {
  block_processor::BlockProcessor processor(EchoCanceller3Config{}, 16000, 1, 1);
  const auto& buffer = processor.render_delay_buffer();
  EXPECT_EQ(buffer.blocks().size(), 167u);
  EXPECT_EQ(buffer.downsampled().size(), 2448u);
  EXPECT_EQ(buffer.blocks().write, 0u);
  EXPECT_EQ(buffer.blocks().read, 162u);
  EXPECT_EQ(buffer.spectra().read, 5u);
  EXPECT_EQ(buffer.ffts().read, 5u);
  EXPECT_EQ(buffer.latency(), 1u);
  EXPECT_EQ(buffer.delay(), 4);
  const auto m = processor.get_metrics();
  EXPECT_EQ(m.delay_ms, 16);
  EXPECT_DOUBLE_EQ(m.echo_return_loss_db, -30.0);
}

TEST(RenderDelayBufferTest, ExternalDelayAtReset) {
  struct Case {
    std::int32_t external;
    std::size_t total;
  };
  const Case cases[] = {{2, 1}, {3, 1}, {4, 2}, {10, 8}, {400, 153}};
  for (const auto& c : cases) {
    RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4, EchoCanceller3Config{}, 1, 1);
    buffer.set_audio_buffer_delay(c.external);
    buffer.reset();
    EXPECT_EQ(buffer.blocks().read, (167 - c.total) % 167) << c.external;
    EXPECT_EQ(buffer.spectra().read, c.total) << c.external;
    ASSERT_TRUE(buffer.aligned_delay().has_value());
    EXPECT_EQ(*buffer.aligned_delay(), c.total - 1) << c.external;
  }
}

TEST(RenderDelayBufferTest, RenderGainScalesStoredBlocksAndSpectraAgreeAcrossBackends) {
  EchoCanceller3Config config;
  config.render_levels.render_gain_db = 20.0f;
  RenderDelayBuffer vec(tambrel_simd::SimdBackend::vector4, config, 1, 1);
  RenderDelayBuffer sca(tambrel_simd::SimdBackend::scalar, config, 1, 1);
  Block block(1, 1);
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = block.view(0, 0);
    for (std::size_t k = 0; k < kBlockSize; ++k)
      v[k] = static_cast<float>((k * 37 + i * 11) % 23) - 11.0f;
    ASSERT_EQ(vec.insert(block), BufferingEvent::None);
    ASSERT_EQ(sca.insert(block), BufferingEvent::None);
  }
  const auto& stored = vec.blocks().buffer[vec.blocks().write].view(0, 0);
  EXPECT_FLOAT_EQ(stored[5], 10.0f * block.view(0, 0)[5]);
  const auto& xv = vec.spectra().buffer[vec.spectra().write][0];
  const auto& xs = sca.spectra().buffer[sca.spectra().write][0];
  // DC of the 128-sample window [previous block, new block].
  float dc = 0.0f;
  for (const float v : vec.blocks().buffer[vec.blocks().write].view(0, 0)) dc += v;
  for (const float v : vec.blocks().buffer[vec.blocks().offset(vec.blocks().write, -1)].view(0, 0))
    dc += v;
  EXPECT_NEAR(xv[0], dc * dc, 1e-3f * dc * dc + 1e-3f);
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    EXPECT_NEAR(xv[k], xs[k], 1e-4f * (xv[k] + 1.0f)) << k;
  }
}

TEST(RenderDelayBufferTest, OverrunWhenRenderRunsAFullRingAheadOfCapture) {
  RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4, EchoCanceller3Config{}, 1, 1);
  EXPECT_EQ(buffer.blocks().read, 162u);  // built reset, like the block processor's
  const Block block = filled_block(1.0f);
  std::size_t inserted = 0;
  BufferingEvent event = BufferingEvent::None;
  while (event == BufferingEvent::None && inserted < 1000) {
    event = buffer.insert(block);
    ++inserted;
  }
  EXPECT_EQ(event, BufferingEvent::RenderOverrun);
  // The decimated ring holds 153 blocks, one of which separates read from write.
  EXPECT_EQ(inserted, 152u);
  // Reset again: one block of latency and the default delay.
  EXPECT_EQ(buffer.latency(), 1u);
  EXPECT_EQ(buffer.delay(), 4);
}

// Capture preparation with `pending` render blocks ahead; the latency is the pending count.
struct ExcessCase {
  const char* name;
  bool dip;
  bool excess_expected;
};

class ExcessRenderTest : public ::testing::TestWithParam<ExcessCase> {};

TEST_P(ExcessRenderTest, ResetOnlyWhenLatencyStaysAboveTheLimitForAWholeInterval) {
  RenderDelayBuffer buffer(tambrel_simd::SimdBackend::vector4, EchoCanceller3Config{}, 1, 1);
  const Block block = filled_block(1.0f);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(buffer.insert(block), BufferingEvent::None);
  bool excess_seen = false;
  std::size_t excess_at = 0;
  for (std::size_t n = 1; n <= 500 && !excess_seen; ++n) {
    // Six captures without render take the measured latency from 13 down to 8.
    const bool skip_render = GetParam().dip && n >= 300 && n < 306;
    const bool catch_up = GetParam().dip && n >= 306 && n < 312;
    if (!skip_render) {
      ASSERT_EQ(buffer.insert(block), BufferingEvent::None);
    }
    if (catch_up) {
      ASSERT_EQ(buffer.insert(block), BufferingEvent::None);
    }
    if (buffer.prepare_capture_processing() == CaptureEvent::ExcessRender) {
      excess_seen = true;
      excess_at = n;
    }
  }
  EXPECT_EQ(excess_seen, GetParam().excess_expected);
  // The first interval after a reset starts from a minimum of 0 and never reports.
  if (GetParam().excess_expected) {
    EXPECT_EQ(excess_at, 500u);
    EXPECT_EQ(buffer.latency(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExcessRenderTest,
                         ::testing::Values(ExcessCase{"steady", false, true},
                                           ExcessCase{"dip", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BlockProcessorTest, CapturePassesUntouchedUntilRenderStarts) {
  std::vector<ScriptedRemover::Call> calls;
  auto processor = make(EchoCanceller3Config{}, &calls);
  Block capture = filled_block(8.0f);
  processor->process_capture(false, false, nullptr, capture);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(capture.view(0, 0)[3], 8.0f);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(true, true, nullptr, capture);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].change.gain_change);
  EXPECT_TRUE(calls[0].saturated);
  EXPECT_EQ(calls[0].change.delay_change, DelayAdjustment::None);
  EXPECT_EQ(capture.view(0, 0)[3], 4.0f);
  const auto m = processor->get_metrics();
  EXPECT_DOUBLE_EQ(m.echo_return_loss_db, -20.0);
  EXPECT_NEAR(m.echo_return_loss_enhancement_db, 3.0103 * 2.0, 1e-5);
}

TEST(BlockProcessorTest, RenderOverrunReportsABufferFlushOnTheNextCaptureBlock) {
  std::vector<ScriptedRemover::Call> calls;
  auto processor = make(EchoCanceller3Config{}, &calls);
  Block capture(1, 1);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(false, false, nullptr, capture);
  // Render alone until the rings overrun; the reset brings the latency back to 1.
  const auto& buffer = processor->render_delay_buffer();
  int inserted = 0;
  do {
    processor->buffer_render(filled_block(1.0f));
    ++inserted;
  } while ((buffer.latency() != 1 || inserted < 3) && inserted < 1000);
  ASSERT_GT(inserted, 100);
  processor->process_capture(false, false, nullptr, capture);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(false, false, nullptr, capture);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].change.delay_change, DelayAdjustment::None);
  EXPECT_EQ(calls[1].change.delay_change, DelayAdjustment::BufferFlush);
  EXPECT_EQ(calls[2].change.delay_change, DelayAdjustment::None);
}

TEST(BlockProcessorTest, UnderrunAdvancesTheReadPositionsWithoutNewRender) {
  std::vector<ScriptedRemover::Call> calls;
  auto processor = make(EchoCanceller3Config{}, &calls);
  Block capture(1, 1);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(false, false, nullptr, capture);
  const auto& buffer = processor->render_delay_buffer();
  const std::size_t read = buffer.blocks().read;
  const std::int64_t delay = buffer.delay();
  processor->process_capture(false, false, nullptr, capture);
  EXPECT_EQ(buffer.blocks().read, (read + 1) % 167);
  EXPECT_EQ(buffer.delay(), delay - 1);
  EXPECT_EQ(calls.size(), 2u);
}

TEST(BlockProcessorTest, ExternalDelayModeSkipsEchoRemovalUntilADelayIsReported) {
  EchoCanceller3Config config;
  config.delay.use_external_delay = true;
  std::vector<ScriptedRemover::Call> calls;
  auto processor = make(config, &calls);
  EXPECT_EQ(processor->delay_controller(), nullptr);
  Block capture = filled_block(8.0f);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(false, false, nullptr, capture);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(capture.view(0, 0)[0], 8.0f);

  processor->set_audio_buffer_delay(10);
  processor->buffer_render(filled_block(1.0f));
  processor->process_capture(false, false, nullptr, capture);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].delay.has_value());
  EXPECT_FALSE(calls[0].change.clock_drift);
  // render 2 + external 10 − capture 2 − headroom 0 = 10 blocks behind the newest.
  const auto& blocks = processor->render_delay_buffer().blocks();
  EXPECT_EQ(blocks.read, blocks.offset(blocks.write, -10));
}

}  // namespace
}  // namespace tambrel_aec3
