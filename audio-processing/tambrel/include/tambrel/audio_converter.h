// AudioConverter: a conversion between two frame formats (channels × samples per
// channel), chosen as copy, upmix, downmix, resample or a composition of two.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tambrel_common_audio/channel_buffer.h"
#include "tambrel_common_audio/push_sinc_resampler.h"

namespace tambrel::audio_converter {

enum class ConverterKind { copy, upmix, downmix, resample, composition };

// Made once; `convert` allocates nothing. Upmix copies source channels and fills the
// extra ones from channel 0; downmix writes the average of all source channels to
// every destination channel; resample runs one push resampler per channel. A plain
// single-threaded value; short slices stop the program.
class AudioConverter {
 public:
  // An intermediate buffer of 0 channels stops with "num_channels must be > 0".
  AudioConverter(std::size_t source_channels, std::size_t source_frames,
                 std::size_t destination_channels, std::size_t destination_frames);

  // src: source_channels slices of source_frames; dst: destination_channels slices
  // of destination_frames.
  void convert(std::span<const std::span<const float>> src, std::span<const std::span<float>> dst);

  [[nodiscard]] ConverterKind kind() const { return kind_; }
  // The two stages of a composition (null otherwise).
  [[nodiscard]] const AudioConverter* first() const { return first_.get(); }
  [[nodiscard]] const AudioConverter* second() const { return second_.get(); }
  [[nodiscard]] std::size_t source_channels() const { return source_channels_; }
  [[nodiscard]] std::size_t source_frames() const { return source_frames_; }
  [[nodiscard]] std::size_t destination_channels() const { return destination_channels_; }
  [[nodiscard]] std::size_t destination_frames() const { return destination_frames_; }

 private:
  struct Simple {};
  AudioConverter(Simple, ConverterKind kind, std::size_t source_channels, std::size_t source_frames,
                 std::size_t destination_channels, std::size_t destination_frames);

  ConverterKind kind_;
  std::size_t source_channels_;
  std::size_t source_frames_;
  std::size_t destination_channels_;
  std::size_t destination_frames_;
  std::vector<tambrel_common_audio::PushSincResampler> resamplers_;
  std::unique_ptr<AudioConverter> first_;
  std::unique_ptr<AudioConverter> second_;
  std::optional<tambrel_common_audio::ChannelBuffer> intermediate_;
  std::vector<std::span<float>> intermediate_out_;
  std::vector<std::span<const float>> intermediate_in_;
};

}  // namespace tambrel::audio_converter
