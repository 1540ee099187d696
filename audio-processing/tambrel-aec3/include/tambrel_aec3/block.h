// Block: one 64-sample block per band and channel in one flat vector, plus the shared
// sizes of the echo canceller's framing.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tambrel_aec3 {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kSubFrameLength = 80;
inline constexpr std::size_t kFrameLength = 160;
inline constexpr std::size_t kFftLength = 128;
inline constexpr std::size_t kFftLengthBy2Plus1 = 65;
inline constexpr std::size_t kNumBlocksPerSecond = 250;

// Band b, channel c occupies the 64 samples from ((b × channels) + c) × 64. A plain
// value; only construction and set_num_channels allocate.
class Block {
 public:
  Block(std::size_t num_bands, std::size_t num_channels)
      : num_bands_(num_bands),
        num_channels_(num_channels),
        data_(num_bands * num_channels * kBlockSize, 0.0f) {}

  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }
  [[nodiscard]] std::size_t num_channels() const { return num_channels_; }

  // Resizes to the new channel count and zeroes every sample.
  void set_num_channels(std::size_t num_channels) {
    num_channels_ = num_channels;
    data_.assign(num_bands_ * num_channels_ * kBlockSize, 0.0f);
  }

  [[nodiscard]] std::span<float, kBlockSize> view(std::size_t band, std::size_t channel) {
    return std::span<float, kBlockSize>(data_.data() + offset(band, channel), kBlockSize);
  }
  [[nodiscard]] std::span<const float, kBlockSize> view(std::size_t band,
                                                        std::size_t channel) const {
    return std::span<const float, kBlockSize>(data_.data() + offset(band, channel), kBlockSize);
  }

 private:
  [[nodiscard]] std::size_t offset(std::size_t band, std::size_t channel) const {
    return ((band * num_channels_) + channel) * kBlockSize;
  }

  std::size_t num_bands_;
  std::size_t num_channels_;
  std::vector<float> data_;
};

// Sub-frames handed between the front end and the framing: one 80-sample slice per band
// and channel, band-major (index band × channels + channel).
using SubFrameView = std::span<const std::span<float>>;

}  // namespace tambrel_aec3
