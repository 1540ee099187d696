// AudioBuffer: one 10 ms frame inside the processing module, on the 16-bit sample
// scale at the processing rate, with its split-band copy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tambrel/splitting_filter.h"
#include "tambrel_common_audio/channel_buffer.h"
#include "tambrel_common_audio/push_sinc_resampler.h"

namespace tambrel::audio_buffer {

// Takes unit-scale frames in (resampled, downmixed, scaled to ±32768) and hands them
// back at the output rate on the unit scale. Every buffer, resampler and filter is
// made at construction; no frame operation allocates. A plain single-threaded value;
// wrong sizes and channel counts stop the program.
class AudioBuffer {
 public:
  // Rates in Hz (frames = rate / 100). buffer_num_channels 0 stops the program with
  // "num_channels must be > 0".
  AudioBuffer(std::size_t input_rate, std::size_t input_num_channels, std::size_t buffer_rate,
              std::size_t buffer_num_channels, std::size_t output_rate);

  // Downmix (several input channels into a one-channel buffer) by averaging, the
  // default, or by taking one input channel.
  void set_downmixing_by_averaging();
  void set_downmixing_to_specific_channel(std::size_t channel);

  // Channel count in use for the data and the split data (at most the allocation).
  void set_num_channels(std::size_t num_channels);

  // Copies one frame in: src holds input_num_channels slices of at least
  // input_num_frames unit-scale samples. Resets the channel count in use.
  void copy_from_float(std::span<const std::span<const float>> src);
  // Copies one frame out to dest (output_num_channels slices of at least
  // output_num_frames samples): channels beyond num_channels copy dest[0]. When the
  // output rate differs, the buffer's own samples are turned to unit scale first.
  void copy_to_float(std::size_t output_num_channels, std::span<const std::span<float>> dest);
  // Copies (resampled to dest's rate) into another buffer's data.
  void copy_to_buffer(AudioBuffer& dest);

  // Band splitting of the data into the split data and back; no-ops with one band.
  void split_into_frequency_bands();
  void merge_frequency_bands();

  [[nodiscard]] std::size_t num_channels() const { return num_channels_; }
  [[nodiscard]] std::size_t num_bands() const { return num_bands_; }
  [[nodiscard]] std::size_t buffer_num_frames() const { return buffer_num_frames_; }
  [[nodiscard]] std::size_t num_split_frames() const { return num_split_frames_; }
  [[nodiscard]] bool has_split_data() const { return split_data_.has_value(); }

  [[nodiscard]] std::span<float> channel(std::size_t c) { return data_.channel(c); }
  [[nodiscard]] std::span<const float> channel(std::size_t c) const { return data_.channel(c); }
  // Band b of channel c of the split data; stops the program with one band.
  [[nodiscard]] std::span<float> split_band(std::size_t c, std::size_t b);
  [[nodiscard]] std::span<const float> split_band(std::size_t c, std::size_t b) const;

 private:
  std::optional<splitting_filter::SplittingFilter> splitting_filter_;
  tambrel_common_audio::ChannelBuffer data_;
  std::optional<tambrel_common_audio::ChannelBuffer> split_data_;
  std::vector<tambrel_common_audio::PushSincResampler> input_resamplers_;
  std::vector<tambrel_common_audio::PushSincResampler> output_resamplers_;
  std::vector<float> downmix_scratch_;
  std::vector<float> resample_scratch_;
  std::size_t input_num_frames_;
  std::size_t input_num_channels_;
  std::size_t buffer_num_frames_;
  std::size_t buffer_num_channels_;
  std::size_t output_num_frames_;
  std::size_t num_channels_;
  std::size_t num_bands_;
  std::size_t num_split_frames_;
  std::size_t downmix_channel_ = 0;
  bool downmix_by_averaging_ = true;
};

}  // namespace tambrel::audio_buffer
