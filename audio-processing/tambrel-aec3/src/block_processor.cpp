// Per-block render buffering, delay alignment and echo removal.
#include "tambrel_aec3/block_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tambrel_aec3::block_processor {

using render_delay_buffer::BufferingEvent;
using render_delay_buffer::CaptureEvent;

BlockProcessor::BlockProcessor(const EchoCanceller3Config& config, std::size_t sample_rate,
                               std::size_t num_render_channels, std::size_t num_capture_channels)
    : BlockProcessor(
          tambrel_simd::SimdBackend::vector4, config, sample_rate, num_render_channels,
          num_capture_channels,
          echo_remover::create_echo_remover(tambrel_simd::SimdBackend::vector4, config, sample_rate,
                                            num_render_channels, num_capture_channels)) {}

std::unique_ptr<BlockProcessor> BlockProcessor::with_backend(tambrel_simd::SimdBackend backend,
                                                             const EchoCanceller3Config& config,
                                                             std::size_t sample_rate,
                                                             std::size_t num_render_channels,
                                                             std::size_t num_capture_channels) {
  return std::make_unique<BlockProcessor>(
      backend, config, sample_rate, num_render_channels, num_capture_channels,
      echo_remover::create_echo_remover(backend, config, sample_rate, num_render_channels,
                                        num_capture_channels));
}

BlockProcessor::BlockProcessor(tambrel_simd::SimdBackend backend,
                               const EchoCanceller3Config& config, std::size_t sample_rate,
                               std::size_t num_render_channels, std::size_t num_capture_channels,
                               std::unique_ptr<echo_remover::EchoRemover> remover)
    : config_(config),
      sample_rate_(sample_rate),
      render_buffer_(backend, config, std::max<std::size_t>(sample_rate / 16000, 1),
                     num_render_channels),
      echo_remover_(std::move(remover)) {
  if (!config.delay.use_external_delay) {
    delay_controller_.emplace(backend, config, num_capture_channels);
  }
  render_buffer_.reset();
}

void BlockProcessor::buffer_render(const Block& block) {
  render_event_ = render_buffer_.insert(block) == BufferingEvent::RenderOverrun
                      ? BufferingEvent::RenderOverrun
                      : BufferingEvent::None;
  render_started_ = true;
}

void BlockProcessor::process_capture(bool gain_change, bool saturated, Block* linear_output,
                                     Block& capture_block) {
  ++capture_blocks_;
  if (!render_started_) {
    render_buffer_.count_capture_block();
    return;
  }
  if (!capture_started_) {
    capture_started_ = true;
    render_buffer_.reset();
    if (delay_controller_) delay_controller_->hard_reset();
  }

  DelayAdjustment delay_change = DelayAdjustment::None;
  if (render_event_ == BufferingEvent::RenderOverrun) {
    delay_change = DelayAdjustment::BufferFlush;
    if (delay_controller_) delay_controller_->hard_reset();
  }
  render_event_ = BufferingEvent::None;

  const CaptureEvent event = render_buffer_.prepare_capture_processing();
  if (event == CaptureEvent::RenderUnderrun && delay_controller_) {
    delay_controller_->soft_reset();
  }

  bool clock_drift = false;
  if (config_.delay.use_external_delay) {
    if (!render_buffer_.external_delay()) return;
    render_buffer_.align_from_external_delay();
  } else {
    delay_estimate_ = delay_controller_->get_delay(render_buffer_.downsampled(), capture_block);
    if (delay_estimate_ && render_buffer_.align_from_delay(delay_estimate_->delay)) {
      delay_change = DelayAdjustment::NewDelay;
    }
    clock_drift = delay_controller_->has_clockdrift();
  }

  const EchoPathChange change{gain_change, clock_drift, delay_change};
  echo_remover_->process_capture(change, saturated, delay_estimate_, render_buffer_.render_buffer(),
                                 linear_output, capture_block);
}

EchoCancellerMetrics BlockProcessor::get_metrics() const {
  EchoCancellerMetrics m;
  m.echo_return_loss_db = -10.0 * std::log10(static_cast<double>(echo_remover_->erl_time_domain()));
  m.echo_return_loss_enhancement_db =
      static_cast<double>(3.0103f * echo_remover_->fullband_erle_log2());
  m.delay_ms = static_cast<std::int32_t>(4 * render_buffer_.delay());
  return m;
}

}  // namespace tambrel_aec3::block_processor
