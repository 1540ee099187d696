// EchoCanceller3: the echo canceller as a member of the processing chain: 10 ms capture
// frames in and out through 64-sample blocks, and a render entry point that queues 10 ms
// render frames from another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tambrel/audio_buffer.h"
#include "tambrel/high_pass_filter.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/block_framer.h"
#include "tambrel_aec3/block_processor.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/frame_blocker.h"
#include "tambrel_aec3/multi_channel_content_detector.h"

namespace tambrel::echo_canceller3 {

using tambrel_aec3::EchoCanceller3Config;

// One 10 ms render frame: bands × channels × 160 samples, band-major.
class RenderFrame {
 public:
  RenderFrame(std::size_t num_bands, std::size_t num_channels)
      : num_bands_(num_bands),
        num_channels_(num_channels),
        samples_(num_bands * num_channels * tambrel_aec3::kFrameLength, 0.0f) {}
  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }
  [[nodiscard]] std::size_t num_channels() const { return num_channels_; }
  [[nodiscard]] std::span<float> samples(std::size_t band, std::size_t channel) {
    return {samples_.data() + (band * num_channels_ + channel) * tambrel_aec3::kFrameLength,
            tambrel_aec3::kFrameLength};
  }
  [[nodiscard]] std::span<const float> samples(std::size_t band, std::size_t channel) const {
    return {samples_.data() + (band * num_channels_ + channel) * tambrel_aec3::kFrameLength,
            tambrel_aec3::kFrameLength};
  }
  void swap(RenderFrame& other) noexcept { samples_.swap(other.samples_); }

 private:
  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<float> samples_;
};

// Single-producer, single-consumer ring of pre-allocated frames exchanged by swapping;
// no operation allocates or blocks. One thread inserts, one thread removes.
class RenderQueue {
 public:
  static constexpr std::size_t kCapacity = 100;
  RenderQueue(std::size_t num_bands, std::size_t num_channels);

  // Swaps `frame` into the queue; false (frame untouched) when all 100 slots are taken.
  [[nodiscard]] bool insert(RenderFrame& frame);
  // Swaps the oldest queued frame into `frame`; false when the queue is empty.
  [[nodiscard]] bool remove(RenderFrame& frame);
  [[nodiscard]] std::size_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  std::vector<RenderFrame> frames_;
  std::size_t write_ = 0;  // the producer's alone
  std::size_t read_ = 0;   // the consumer's alone
  std::atomic<std::size_t> count_{0};
};

// Threading: process_capture, check_capture_saturation, set_stream_delay and the queries
// run on the chain's capture thread; insert_render runs on one render thread (which
// may be the capture thread). The queue is the only state they share. Buffers are
// allocated at construction and when a change of render content rebuilds the block
// processor; frames and blocks allocate nothing.
class EchoCanceller3 {
 public:
  // sample_rate 16000, 32000 or 48000 (1, 2 or 3 bands); channel counts ≥ 1.
  EchoCanceller3(const EchoCanceller3Config& config,
                 const std::optional<EchoCanceller3Config>& multichannel_config,
                 std::size_t sample_rate, std::size_t num_render_channels,
                 std::size_t num_capture_channels);
  // The same with the block processor for each configuration made by `make_processor`
  // (tests use it to observe the blocks).
  using ProcessorFactory =
      std::function<std::unique_ptr<tambrel_aec3::block_processor::BlockProcessor>(
          const EchoCanceller3Config& config, std::size_t sample_rate,
          std::size_t num_render_channels, std::size_t num_capture_channels)>;
  EchoCanceller3(const EchoCanceller3Config& config,
                 const std::optional<EchoCanceller3Config>& multichannel_config,
                 std::size_t sample_rate, std::size_t num_render_channels,
                 std::size_t num_capture_channels, ProcessorFactory make_processor);

  // Render entry point: queues one 10 ms frame, high-passed in band 0 when the
  // configuration asks for it. `render` must have the canceller's band count (split
  // data from 32 kHz on) and render channel count. When 100 frames are already
  // waiting the new frame is dropped, counted, and false returned: the queued frames
  // keep their order, and the echo canceller sees the gap as a render underrun.
  [[nodiscard]] bool insert_render(const audio_buffer::AudioBuffer& render);
  // The same from plain slices: band-major, index band × channels + channel, 160 each.
  [[nodiscard]] bool insert_render(std::span<const std::span<const float>> render);
  [[nodiscard]] std::uint64_t dropped_render_frames() const {
    return dropped_render_frames_.load(std::memory_order_relaxed);
  }

  // Processes one capture frame in place (bands × capture channels × 160).
  void process_capture(audio_buffer::AudioBuffer& capture, audio_buffer::AudioBuffer* linear_output,
                       bool level_change);
  // The same on plain slices (band-major, 160 samples each); the linear output is one
  // slice of 160 per capture channel.
  void process_capture(std::span<const std::span<float>> capture,
                       std::span<const std::span<float>> linear_output, bool level_change);
  // Sets the saturation flag from the full-band capture: any |sample| ≥ 32700.
  void check_capture_saturation(const audio_buffer::AudioBuffer& capture);
  void set_stream_delay(std::int32_t delay_ms);

  [[nodiscard]] const tambrel_aec3::block_processor::BlockProcessor& block_processor() const {
    return *block_processor_;
  }
  [[nodiscard]] tambrel_aec3::EchoCancellerMetrics get_metrics() const {
    return block_processor_->get_metrics();
  }
  [[nodiscard]] bool multichannel_active() const { return multichannel_active_; }
  [[nodiscard]] std::size_t render_channels_in_use() const { return render_channels_in_use_; }
  [[nodiscard]] bool capture_saturated() const { return capture_saturated_; }
  [[nodiscard]] const tambrel_aec3::frame_blocker::FrameBlocker& capture_blocker() const {
    return capture_blocker_;
  }
  [[nodiscard]] const tambrel_aec3::block_framer::BlockFramer& output_framer() const {
    return output_framer_;
  }
  [[nodiscard]] std::size_t queued_render_frames() const { return queue_.size(); }

 private:
  [[nodiscard]] const EchoCanceller3Config& active_config() const {
    return multichannel_active_ ? *multichannel_config_ : config_;
  }
  void reinitialize_render_path();
  void drain_render_queue();
  void fill_render_sub_frame(std::size_t s);
  void process_capture_block(bool level_change, bool with_linear);
  void delay_capture(std::span<const std::span<float>> capture);
  bool queue_render_frame();

  EchoCanceller3Config config_;
  std::optional<EchoCanceller3Config> multichannel_config_;
  ProcessorFactory make_processor_;
  std::size_t sample_rate_;
  std::size_t num_bands_;
  std::size_t render_input_channels_;
  std::size_t render_channels_in_use_ = 1;
  std::size_t num_capture_channels_;
  bool multichannel_active_ = false;
  bool capture_saturated_ = false;

  tambrel_aec3::multi_channel_content_detector::MultiChannelContentDetector detector_;
  std::unique_ptr<tambrel_aec3::block_processor::BlockProcessor> block_processor_;

  // Render writer (render thread).
  std::optional<high_pass_filter::HighPassFilter> render_high_pass_;
  std::optional<audio_buffer::AudioBuffer> render_high_pass_scratch_;
  RenderFrame render_in_;
  std::atomic<std::uint64_t> dropped_render_frames_{0};
  RenderQueue queue_;

  // Capture thread.
  RenderFrame render_out_;
  std::vector<std::span<const float>> render_out_view_;
  tambrel_aec3::frame_blocker::FrameBlocker render_blocker_;
  tambrel_aec3::Block render_block_;
  std::vector<std::vector<float>> render_sub_frame_;
  std::vector<std::span<float>> render_sub_frame_view_;

  tambrel_aec3::frame_blocker::FrameBlocker capture_blocker_;
  tambrel_aec3::block_framer::BlockFramer output_framer_;
  tambrel_aec3::Block capture_block_;
  std::vector<std::vector<float>> capture_sub_frame_;
  std::vector<std::span<float>> capture_sub_frame_view_;
  std::vector<std::span<float>> capture_view_;
  std::vector<std::span<float>> linear_view_;

  std::optional<tambrel_aec3::block_framer::BlockFramer> linear_framer_;
  std::optional<tambrel_aec3::Block> linear_block_;
  std::vector<std::vector<float>> linear_sub_frame_;
  std::vector<std::span<float>> linear_sub_frame_view_;

  // Fixed capture delay: per channel and band a ring of `delay` samples.
  std::size_t fixed_delay_ = 0;
  std::vector<std::vector<float>> delay_rings_;
  std::size_t delay_position_ = 0;
};

}  // namespace tambrel::echo_canceller3
