// BlockProcessor: the echo canceller's work per 64-sample block: buffers render, aligns
// it to the estimated (or reported) echo path delay and runs the echo remover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/echo_remover.h"
#include "tambrel_aec3/render_delay_buffer.h"
#include "tambrel_aec3/render_delay_controller.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::block_processor {

// Single-threaded, on the capture thread. Every buffer is allocated at construction;
// render and capture calls allocate nothing.
class BlockProcessor {
 public:
  // The 4-lane vector variant.
  BlockProcessor(const EchoCanceller3Config& config, std::size_t sample_rate,
                 std::size_t num_render_channels, std::size_t num_capture_channels);
  // With the chosen arithmetic variant and the echo remover for the configuration.
  [[nodiscard]] static std::unique_ptr<BlockProcessor> with_backend(
      tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
      std::size_t sample_rate, std::size_t num_render_channels, std::size_t num_capture_channels);
  // With a given echo remover.
  BlockProcessor(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                 std::size_t sample_rate, std::size_t num_render_channels,
                 std::size_t num_capture_channels,
                 std::unique_ptr<echo_remover::EchoRemover> remover);

  // One render block (bands × render channels).
  void buffer_render(const Block& block);
  // One capture block, processed in place; `linear_output` (1 band × capture channels)
  // receives the linear filter output when given.
  void process_capture(bool gain_change, bool saturated, Block* linear_output,
                       Block& capture_block);
  [[nodiscard]] EchoCancellerMetrics get_metrics() const;
  // Render delay reported by the chain, in blocks.
  void set_audio_buffer_delay(std::int32_t delay_blocks) {
    render_buffer_.set_audio_buffer_delay(delay_blocks);
  }

  [[nodiscard]] const render_delay_buffer::RenderDelayBuffer& render_delay_buffer() const {
    return render_buffer_;
  }
  [[nodiscard]] const std::optional<DelayEstimate>& delay_estimate() const {
    return delay_estimate_;
  }
  [[nodiscard]] const render_delay_controller::RenderDelayController* delay_controller() const {
    return delay_controller_.has_value() ? &*delay_controller_ : nullptr;
  }
  [[nodiscard]] std::uint64_t capture_blocks() const { return capture_blocks_; }

 private:
  EchoCanceller3Config config_;
  std::size_t sample_rate_;
  render_delay_buffer::RenderDelayBuffer render_buffer_;
  std::optional<render_delay_controller::RenderDelayController> delay_controller_;
  std::unique_ptr<echo_remover::EchoRemover> echo_remover_;
  std::optional<DelayEstimate> delay_estimate_;
  std::uint64_t capture_blocks_ = 0;
  bool capture_started_ = false;
  bool render_started_ = false;
  render_delay_buffer::BufferingEvent render_event_ = render_delay_buffer::BufferingEvent::None;
};

}  // namespace tambrel_aec3::block_processor
