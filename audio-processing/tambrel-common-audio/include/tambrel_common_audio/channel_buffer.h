// ChannelBuffer: the storage of one multi-channel audio frame, addressable per
// channel and per frequency band of each channel.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tambrel_common_audio {

// One owned, zero-initialised array of num_frames × num_allocated_channels floats,
// channel-major: channel c starts at c × num_frames, and band b of channel c at
// c × num_frames + b × num_frames_per_band. Lowering the channel count in use keeps
// the storage and contents of the channels beyond it. A plain single-threaded value;
// nothing allocates after construction. Wrong sizes and indices abort the program.
class ChannelBuffer {
 public:
  // Aborts, checked in this order: "num_bands must be > 0", "num_channels must be > 0",
  // "num_frames (N) must be divisible by num_bands (B)".
  ChannelBuffer(std::size_t num_frames, std::size_t num_channels, std::size_t num_bands);

  // Sets the channel count in use; 0 aborts with "num_channels must be > 0", a count
  // above the allocation with "num_channels (N) exceeds allocated (A)".
  void set_num_channels(std::size_t num_channels);

  // The num_frames samples of channel `channel` (any allocated channel).
  [[nodiscard]] std::span<float> channel(std::size_t channel);
  [[nodiscard]] std::span<const float> channel(std::size_t channel) const;

  // The num_frames_per_band samples of band `band` of channel `channel`.
  [[nodiscard]] std::span<float> band(std::size_t channel, std::size_t band);
  [[nodiscard]] std::span<const float> band(std::size_t channel, std::size_t band) const;

  [[nodiscard]] std::size_t num_frames() const { return num_frames_; }
  [[nodiscard]] std::size_t num_frames_per_band() const { return num_frames_per_band_; }
  [[nodiscard]] std::size_t num_channels() const { return num_channels_; }
  [[nodiscard]] std::size_t num_allocated_channels() const { return num_allocated_channels_; }
  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }

 private:
  std::size_t band_offset(std::size_t channel, std::size_t band) const;

  std::vector<float> data_;
  std::size_t num_frames_;
  std::size_t num_frames_per_band_;
  std::size_t num_allocated_channels_;
  std::size_t num_channels_;
  std::size_t num_bands_;
};

}  // namespace tambrel_common_audio
