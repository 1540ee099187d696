// RenderDelayBuffer: the render history (blocks, spectra, complex spectra, decimated
// signal) and the alignment of its read positions to the echo path delay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tambrel_aec3/alignment_mixer.h"
#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/decimator.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::render_delay_buffer {

// What the last render insertion found.
enum class BufferingEvent : std::uint8_t { None, RenderOverrun };

// Outcome of preparing the buffer for one capture block.
enum class CaptureEvent : std::uint8_t { None, RenderUnderrun, ExcessRender };

// Single-threaded: render insertion and capture preparation both run on the capture
// thread. Every ring is allocated at construction; no operation allocates.
class RenderDelayBuffer {
 public:
  RenderDelayBuffer(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                    std::size_t num_bands, std::size_t num_render_channels);

  // Re-anchors the read positions: the external delay when one is known, else the
  // default delay.
  void reset();
  // Stores one render block with its decimated signal and spectra.
  [[nodiscard]] BufferingEvent insert(const Block& block);
  // Advances the read positions for one capture block.
  [[nodiscard]] CaptureEvent prepare_capture_processing();
  // Points the read positions `total_delay` blocks behind the newest block.
  void apply_total_delay(std::int64_t total_delay);
  // Aligns to a delay in blocks relative to the current latency; false when the buffer
  // already has that delay.
  bool align_from_delay(std::uint64_t delay);
  void align_from_external_delay();
  void set_audio_buffer_delay(std::int32_t delay_blocks);
  // The capture block count is also kept while render has not started.
  void count_capture_block() { ++capture_blocks_; }

  [[nodiscard]] std::int64_t delay() const;
  [[nodiscard]] std::optional<std::uint64_t> aligned_delay() const { return delay_; }
  [[nodiscard]] std::size_t latency() const;
  [[nodiscard]] std::size_t max_delay() const {
    return blocks_.size() - 1 - filter_headroom_blocks_;
  }
  [[nodiscard]] RenderBuffer render_buffer() const {
    return RenderBuffer(blocks_, spectra_, ffts_);
  }
  [[nodiscard]] const DownsampledRenderBuffer& downsampled() const { return low_rate_; }
  [[nodiscard]] const BlockBuffer& blocks() const { return blocks_; }
  [[nodiscard]] const SpectrumBuffer& spectra() const { return spectra_; }
  [[nodiscard]] const FftBuffer& ffts() const { return ffts_; }
  [[nodiscard]] std::optional<std::int32_t> external_delay() const { return external_delay_; }

 private:
  tambrel_simd::SimdBackend backend_;
  std::size_t subblock_size_;
  BlockBuffer blocks_;
  SpectrumBuffer spectra_;
  FftBuffer ffts_;
  DownsampledRenderBuffer low_rate_;
  alignment_mixer::AlignmentMixer render_mixer_;
  decimator::Decimator render_decimator_;
  std::array<float, kBlockSize> mixed_{};
  std::vector<float> decimated_;
  std::optional<std::uint64_t> delay_;
  std::optional<std::int32_t> external_delay_;
  std::size_t filter_headroom_blocks_;
  std::uint64_t default_delay_blocks_;
  std::uint64_t excess_check_interval_;
  std::uint64_t max_excess_render_blocks_;
  std::int64_t headroom_blocks_;
  std::uint64_t capture_blocks_ = 0;
  std::uint64_t render_blocks_ = 0;
  std::size_t min_latency_ = 0;
  std::uint64_t excess_check_count_ = 0;
  float render_gain_;
};

// Block-buffer size for the configuration: refined filter length + decimated ring in
// blocks + 1.
[[nodiscard]] std::size_t buffer_size_blocks(const EchoCanceller3Config& config);
// Decimated ring size: sub-block × (24 × filters + 33).
[[nodiscard]] std::size_t downsampled_size(const EchoCanceller3Config& config);

}  // namespace tambrel_aec3::render_delay_buffer
