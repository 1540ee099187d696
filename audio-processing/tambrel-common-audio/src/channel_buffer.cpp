// Multi-channel, multi-band frame storage.
#include "tambrel_common_audio/channel_buffer.h"

#include <string>

#include "base/check.h"

namespace tambrel_common_audio {
namespace {

[[noreturn, gnu::cold]] void index_out_of_range(const char* what, std::size_t index,
                                                std::size_t count) {
  base::panic(std::string(what) + " index " + std::to_string(index) + " out of range (" +
              std::to_string(count) + ")");
}

}  // namespace

ChannelBuffer::ChannelBuffer(std::size_t num_frames, std::size_t num_channels,
                             std::size_t num_bands)
    : num_frames_(num_frames),
      num_frames_per_band_(0),
      num_allocated_channels_(num_channels),
      num_channels_(num_channels),
      num_bands_(num_bands) {
  base::check(num_bands > 0, "num_bands must be > 0");
  base::check(num_channels > 0, "num_channels must be > 0");
  if (num_frames % num_bands != 0) {
    base::panic("num_frames (" + std::to_string(num_frames) + ") must be divisible by num_bands (" +
                std::to_string(num_bands) + ")");
  }
  num_frames_per_band_ = num_frames / num_bands;
  data_.assign(num_frames * num_channels, 0.0f);
}

void ChannelBuffer::set_num_channels(std::size_t num_channels) {
  // At least one channel stays in use, as at construction.
  base::check(num_channels > 0, "num_channels must be > 0");
  if (num_channels > num_allocated_channels_) {
    base::panic("num_channels (" + std::to_string(num_channels) + ") exceeds allocated (" +
                std::to_string(num_allocated_channels_) + ")");
  }
  num_channels_ = num_channels;
}

std::span<float> ChannelBuffer::channel(std::size_t channel) {
  return std::span<float>(data_).subspan(band_offset(channel, 0), num_frames_);
}

std::span<const float> ChannelBuffer::channel(std::size_t channel) const {
  return std::span<const float>(data_).subspan(band_offset(channel, 0), num_frames_);
}

std::span<float> ChannelBuffer::band(std::size_t channel, std::size_t band) {
  return std::span<float>(data_).subspan(band_offset(channel, band), num_frames_per_band_);
}

std::span<const float> ChannelBuffer::band(std::size_t channel, std::size_t band) const {
  return std::span<const float>(data_).subspan(band_offset(channel, band), num_frames_per_band_);
}

std::size_t ChannelBuffer::band_offset(std::size_t channel, std::size_t band) const {
  if (channel >= num_allocated_channels_) index_out_of_range("channel", channel, num_allocated_channels_);
  if (band >= num_bands_) index_out_of_range("band", band, num_bands_);
  return channel * num_frames_ + band * num_frames_per_band_;
}

}  // namespace tambrel_common_audio
