// Choice of the conversion variant and the conversions themselves.
#include "tambrel/audio_converter.h"

#include <algorithm>

#include "base/check.h"

namespace tambrel::audio_converter {
namespace {

void check_slices(std::size_t count, std::size_t channels) {
  base::check(count >= channels, "audio converter: fewer slices than channels");
}

}  // namespace

AudioConverter::AudioConverter(Simple, ConverterKind kind, std::size_t source_channels,
                               std::size_t source_frames, std::size_t destination_channels,
                               std::size_t destination_frames)
    : kind_(kind),
      source_channels_(source_channels),
      source_frames_(source_frames),
      destination_channels_(destination_channels),
      destination_frames_(destination_frames) {
  if (kind == ConverterKind::resample) {
    resamplers_.reserve(source_channels);
    for (std::size_t c = 0; c < source_channels; ++c) resamplers_.emplace_back(source_frames, destination_frames);
  }
}

AudioConverter::AudioConverter(std::size_t source_channels, std::size_t source_frames,
                               std::size_t destination_channels, std::size_t destination_frames)
    : kind_(ConverterKind::copy),
      source_channels_(source_channels),
      source_frames_(source_frames),
      destination_channels_(destination_channels),
      destination_frames_(destination_frames) {
  const bool same_frames = source_frames == destination_frames;
  if (source_channels == destination_channels) {
    kind_ = same_frames ? ConverterKind::copy : ConverterKind::resample;
    if (!same_frames) {
      for (std::size_t c = 0; c < source_channels; ++c) resamplers_.emplace_back(source_frames, destination_frames);
    }
    return;
  }
  if (same_frames) {
    kind_ = destination_channels > source_channels ? ConverterKind::upmix : ConverterKind::downmix;
    return;
  }
  kind_ = ConverterKind::composition;
  if (destination_channels < source_channels) {
    intermediate_.emplace(source_frames, destination_channels, 1);
    first_.reset(new AudioConverter(Simple{}, ConverterKind::downmix, source_channels, source_frames,
                                    destination_channels, source_frames));
    second_.reset(new AudioConverter(Simple{}, ConverterKind::resample, destination_channels,
                                     source_frames, destination_channels, destination_frames));
  } else {
    intermediate_.emplace(destination_frames, source_channels, 1);
    first_.reset(new AudioConverter(Simple{}, ConverterKind::resample, source_channels, source_frames,
                                    source_channels, destination_frames));
    second_.reset(new AudioConverter(Simple{}, ConverterKind::upmix, source_channels,
                                     destination_frames, destination_channels, destination_frames));
  }
  for (std::size_t c = 0; c < intermediate_->num_channels(); ++c) {
    intermediate_out_.push_back(intermediate_->channel(c));
    intermediate_in_.push_back(intermediate_->channel(c));
  }
}

void AudioConverter::convert(std::span<const std::span<const float>> src,
                             std::span<const std::span<float>> dst) {
  check_slices(src.size(), source_channels_);
  check_slices(dst.size(), destination_channels_);
  for (std::size_t c = 0; c < source_channels_; ++c) {
    base::check(src[c].size() >= source_frames_, "audio converter: source slice too short");
  }
  for (std::size_t c = 0; c < destination_channels_; ++c) {
    base::check(dst[c].size() >= destination_frames_, "audio converter: destination slice too short");
  }
  const std::size_t n = source_frames_;
  switch (kind_) {
    case ConverterKind::copy:
      for (std::size_t c = 0; c < source_channels_; ++c) std::copy_n(src[c].begin(), n, dst[c].begin());
      break;
    case ConverterKind::upmix:
      for (std::size_t c = 0; c < destination_channels_; ++c) {
        std::copy_n(src[c < source_channels_ ? c : 0].begin(), n, dst[c].begin());
      }
      break;
    case ConverterKind::downmix: {
      const float scale = 1.0f / static_cast<float>(source_channels_);
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < source_channels_; ++c) sum += src[c][i];
        for (std::size_t c = 0; c < destination_channels_; ++c) dst[c][i] = scale * sum;
      }
      break;
    }
    case ConverterKind::resample:
      for (std::size_t c = 0; c < source_channels_; ++c) {
        resamplers_[c].resample(src[c].first(n), dst[c].first(destination_frames_));
      }
      break;
    case ConverterKind::composition:
      first_->convert(src, intermediate_out_);
      second_->convert(intermediate_in_, dst);
      break;
  }
}

}  // namespace tambrel::audio_converter
