// The rings of past render data (blocks, power spectra, complex spectra, decimated
// signal) and the read-only RenderBuffer view that the capture-side components read.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"

namespace tambrel_aec3 {

// Ring index helpers: (size + index + offset) mod size, for offsets in (−size, size].
[[nodiscard]] inline std::size_t ring_offset(std::size_t size, std::size_t index,
                                             std::ptrdiff_t offset) {
  const auto s = static_cast<std::ptrdiff_t>(size);
  return static_cast<std::size_t>(((s + static_cast<std::ptrdiff_t>(index) + offset) % s + s) % s);
}

// Render blocks; moves forward (write + 1 is the newer block).
struct BlockBuffer {
  BlockBuffer(std::size_t size, std::size_t num_bands, std::size_t num_channels)
      : buffer(size, Block(num_bands, num_channels)) {}
  [[nodiscard]] std::size_t size() const { return buffer.size(); }
  [[nodiscard]] std::size_t inc(std::size_t i) const { return i + 1 < size() ? i + 1 : 0; }
  [[nodiscard]] std::size_t offset(std::size_t i, std::ptrdiff_t o) const {
    return ring_offset(size(), i, o);
  }
  std::vector<Block> buffer;
  std::size_t write = 0;
  std::size_t read = 0;
};

using PowerSpectrum = std::array<float, kFftLengthBy2Plus1>;

// Power spectra per render channel; moves backward (write − 1 is the newer slot).
struct SpectrumBuffer {
  SpectrumBuffer(std::size_t size, std::size_t num_channels)
      : buffer(size, std::vector<PowerSpectrum>(num_channels, PowerSpectrum{})) {}
  [[nodiscard]] std::size_t size() const { return buffer.size(); }
  [[nodiscard]] std::size_t dec(std::size_t i) const { return i > 0 ? i - 1 : size() - 1; }
  [[nodiscard]] std::size_t inc(std::size_t i) const { return i + 1 < size() ? i + 1 : 0; }
  [[nodiscard]] std::size_t offset(std::size_t i, std::ptrdiff_t o) const {
    return ring_offset(size(), i, o);
  }
  std::vector<std::vector<PowerSpectrum>> buffer;
  std::size_t write = 0;
  std::size_t read = 0;
};

// Complex spectra per render channel; moves backward like the spectrum buffer.
struct FftBuffer {
  FftBuffer(std::size_t size, std::size_t num_channels)
      : buffer(size, std::vector<FftData>(num_channels)) {}
  [[nodiscard]] std::size_t size() const { return buffer.size(); }
  [[nodiscard]] std::size_t dec(std::size_t i) const { return i > 0 ? i - 1 : size() - 1; }
  [[nodiscard]] std::size_t inc(std::size_t i) const { return i + 1 < size() ? i + 1 : 0; }
  [[nodiscard]] std::size_t offset(std::size_t i, std::ptrdiff_t o) const {
    return ring_offset(size(), i, o);
  }
  std::vector<std::vector<FftData>> buffer;
  std::size_t write = 0;
  std::size_t read = 0;
};

// The decimated render signal in reverse time order: newer samples at lower indices.
struct DownsampledRenderBuffer {
  explicit DownsampledRenderBuffer(std::size_t size) : buffer(size, 0.0f) {}
  [[nodiscard]] std::size_t size() const { return buffer.size(); }
  [[nodiscard]] std::size_t offset(std::size_t i, std::ptrdiff_t o) const {
    return ring_offset(size(), i, o);
  }
  std::vector<float> buffer;
  std::size_t write = 0;
  std::size_t read = 0;
};

// Read-only view of the render history at the current read positions. Valid while the
// render delay buffer that made it lives; it does not copy.
class RenderBuffer {
 public:
  RenderBuffer(const BlockBuffer& blocks, const SpectrumBuffer& spectra, const FftBuffer& ffts)
      : blocks_(&blocks), spectra_(&spectra), ffts_(&ffts) {}

  // The block `offset` blocks newer (positive) or older (negative) than the read block.
  [[nodiscard]] const Block& block(std::ptrdiff_t offset) const {
    return blocks_->buffer[blocks_->offset(blocks_->read, offset)];
  }
  // The spectra of all render channels `offset` slots older than the read slot.
  [[nodiscard]] const std::vector<PowerSpectrum>& spectrum(std::ptrdiff_t offset) const {
    return spectra_->buffer[spectra_->offset(spectra_->read, offset)];
  }
  [[nodiscard]] const std::vector<FftData>& fft(std::ptrdiff_t offset) const {
    return ffts_->buffer[ffts_->offset(ffts_->read, offset)];
  }

  // Render power summed over all channels of `shorter_count` slots from the read slot on
  // (older), and over `longer_count` slots into the longer sum.
  void spectral_sums(std::size_t shorter_count, std::size_t longer_count,
                     std::span<float, kFftLengthBy2Plus1> shorter,
                     std::span<float, kFftLengthBy2Plus1> longer) const;

  [[nodiscard]] const BlockBuffer& block_buffer() const { return *blocks_; }
  [[nodiscard]] const SpectrumBuffer& spectrum_buffer() const { return *spectra_; }
  [[nodiscard]] const FftBuffer& fft_buffer() const { return *ffts_; }
  // Slots between the FFT read and write positions, equal positions counting as the
  // whole ring: how far the read position may move toward newer data.
  [[nodiscard]] std::size_t headroom() const {
    const std::size_t h = (ffts_->size() + ffts_->read - ffts_->write) % ffts_->size();
    return h == 0 ? ffts_->size() : h;
  }

 private:
  const BlockBuffer* blocks_;
  const SpectrumBuffer* spectra_;
  const FftBuffer* ffts_;
};

}  // namespace tambrel_aec3
