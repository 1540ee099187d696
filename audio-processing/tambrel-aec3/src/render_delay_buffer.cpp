// Render history rings and their alignment to the echo path delay.
#include "tambrel_aec3/render_delay_buffer.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "tambrel_fft/fft128.h"

namespace tambrel_aec3::render_delay_buffer {

std::size_t downsampled_size(const EchoCanceller3Config& config) {
  const std::size_t sub = kBlockSize / config.delay.decimation_factor;
  return sub * (24 * config.delay.num_matched_filters + 33);
}

std::size_t buffer_size_blocks(const EchoCanceller3Config& config) {
  const std::size_t sub = kBlockSize / config.delay.decimation_factor;
  return config.filter.refined.length_blocks + downsampled_size(config) / sub + 1;
}

namespace {
std::size_t checked_subblock(const EchoCanceller3Config& config) {
  base::check(config.delay.decimation_factor >= 1 && config.delay.decimation_factor <= 64,
              "decimation factor must lie in 1..=64");
  return kBlockSize / config.delay.decimation_factor;
}
}  // namespace

RenderDelayBuffer::RenderDelayBuffer(tambrel_simd::SimdBackend backend,
                                     const EchoCanceller3Config& config, std::size_t num_bands,
                                     std::size_t num_render_channels)
    : backend_(backend),
      subblock_size_(checked_subblock(config)),
      blocks_(buffer_size_blocks(config), num_bands, num_render_channels),
      spectra_(blocks_.size(), num_render_channels),
      ffts_(blocks_.size(), num_render_channels),
      low_rate_(downsampled_size(config)),
      render_mixer_(num_render_channels, config.delay.render_mixing),
      render_decimator_(config.delay.decimation_factor),
      decimated_(subblock_size_, 0.0f),
      filter_headroom_blocks_(config.filter.refined.length_blocks),
      default_delay_blocks_(config.delay.default_delay_blocks),
      excess_check_interval_(config.buffering.excess_render_check_interval_blocks),
      max_excess_render_blocks_(config.buffering.max_excess_render_blocks),
      headroom_blocks_(static_cast<std::int64_t>(config.delay.headroom_samples / kBlockSize)),
      render_gain_(std::pow(10.0f, config.render_levels.render_gain_db / 20.0f)) {
  reset();
}

std::size_t RenderDelayBuffer::latency() const {
  const std::size_t size = low_rate_.size();
  return ((size + low_rate_.read - low_rate_.write) % size) / subblock_size_;
}

std::int64_t RenderDelayBuffer::delay() const {
  const std::size_t internal = spectra_.read >= spectra_.write
                                   ? spectra_.read - spectra_.write
                                   : spectra_.size() + spectra_.read - spectra_.write;
  return static_cast<std::int64_t>(internal) - static_cast<std::int64_t>(latency());
}

void RenderDelayBuffer::apply_total_delay(std::int64_t total_delay) {
  const auto d =
      static_cast<std::ptrdiff_t>(total_delay % static_cast<std::int64_t>(blocks_.size()));
  blocks_.read = blocks_.offset(blocks_.write, -d);
  spectra_.read = spectra_.offset(spectra_.write, d);
  ffts_.read = ffts_.offset(ffts_.write, d);
}

void RenderDelayBuffer::reset() {
  min_latency_ = 0;
  excess_check_count_ = 0;
  low_rate_.read = low_rate_.offset(low_rate_.write, static_cast<std::ptrdiff_t>(subblock_size_));
  if (external_delay_) {
    const std::int64_t e = *external_delay_;
    const std::int64_t wanted = e < 4 ? 1 : e - 2;
    const std::int64_t total =
        std::min<std::int64_t>(static_cast<std::int64_t>(max_delay()), wanted);
    apply_total_delay(total);
    delay_ = static_cast<std::uint64_t>(std::max<std::int64_t>(delay(), 0));
  } else {
    apply_total_delay(static_cast<std::int64_t>(default_delay_blocks_));
    delay_.reset();
  }
}

BufferingEvent RenderDelayBuffer::insert(const Block& block) {
  ++render_blocks_;
  const std::size_t previous_write = blocks_.write;
  low_rate_.write = low_rate_.offset(low_rate_.write, -static_cast<std::ptrdiff_t>(subblock_size_));
  blocks_.write = blocks_.inc(blocks_.write);
  spectra_.write = spectra_.dec(spectra_.write);
  ffts_.write = ffts_.dec(ffts_.write);
  const bool overrun = low_rate_.read == low_rate_.write || blocks_.read == blocks_.write;

  Block& slot = blocks_.buffer[blocks_.write];
  const std::size_t bands = std::min(slot.num_bands(), block.num_bands());
  const std::size_t channels = std::min(slot.num_channels(), block.num_channels());
  for (std::size_t b = 0; b < bands; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      const auto in = block.view(b, c);
      auto out = slot.view(b, c);
      std::copy(in.begin(), in.end(), out.begin());
      if (render_gain_ != 1.0f) {
        for (auto& v : out) v *= render_gain_;
      }
    }
  }

  render_mixer_.produce_output(slot, mixed_);
  render_decimator_.decimate(mixed_, decimated_);
  std::size_t pos = low_rate_.write;
  for (std::size_t i = subblock_size_; i-- > 0;) {
    // Newest sample at the write index, older ones at higher indices.
    low_rate_.buffer[pos] = decimated_[i];
    pos = pos + 1 < low_rate_.size() ? pos + 1 : 0;
  }

  const Block& previous = blocks_.buffer[previous_write];
  std::array<float, kFftLength> packed{};
  for (std::size_t c = 0; c < slot.num_channels(); ++c) {
    const auto old_half = previous.view(0, c);
    const auto new_half = slot.view(0, c);
    std::copy(old_half.begin(), old_half.end(), packed.begin());
    std::copy(new_half.begin(), new_half.end(), packed.begin() + kBlockSize);
    if (backend_ == tambrel_simd::SimdBackend::vector4) {
      tambrel_fft::fft128::forward(packed);
    } else {
      tambrel_fft::fft128::scalar::forward(packed);
    }
    FftData& fft = ffts_.buffer[ffts_.write][c];
    fft.assign_packed(packed);
    fft.spectrum(backend_, spectra_.buffer[spectra_.write][c]);
  }

  if (overrun) {
    reset();
    return BufferingEvent::RenderOverrun;
  }
  return BufferingEvent::None;
}

CaptureEvent RenderDelayBuffer::prepare_capture_processing() {
  ++capture_blocks_;
  const std::size_t current = latency();
  min_latency_ = std::min(min_latency_, current);
  bool excess = false;
  if (++excess_check_count_ >= excess_check_interval_) {
    excess = min_latency_ > max_excess_render_blocks_;
    min_latency_ = current;
    excess_check_count_ = 0;
  }
  if (excess) {
    reset();
    return CaptureEvent::ExcessRender;
  }
  const auto advance_reads = [this] {
    if (blocks_.read != blocks_.write) {
      blocks_.read = blocks_.inc(blocks_.read);
      spectra_.read = spectra_.dec(spectra_.read);
      ffts_.read = ffts_.dec(ffts_.read);
    }
  };
  if (low_rate_.read == low_rate_.write) {
    advance_reads();
    if (delay_ && *delay_ > 0) --*delay_;
    return CaptureEvent::RenderUnderrun;
  }
  low_rate_.read = low_rate_.offset(low_rate_.read, -static_cast<std::ptrdiff_t>(subblock_size_));
  advance_reads();
  return CaptureEvent::None;
}

bool RenderDelayBuffer::align_from_delay(std::uint64_t delay) {
  if (delay_ && *delay_ == delay) return false;
  delay_ = delay;
  const std::int64_t total = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(latency()) + static_cast<std::int64_t>(delay), 0,
      static_cast<std::int64_t>(max_delay()));
  apply_total_delay(total);
  return true;
}

void RenderDelayBuffer::align_from_external_delay() {
  if (!external_delay_) return;
  const std::int64_t total = static_cast<std::int64_t>(render_blocks_) + *external_delay_ -
                             static_cast<std::int64_t>(capture_blocks_) - headroom_blocks_;
  apply_total_delay(total);
}

void RenderDelayBuffer::set_audio_buffer_delay(std::int32_t delay_blocks) {
  external_delay_ = delay_blocks;
}

}  // namespace tambrel_aec3::render_delay_buffer
