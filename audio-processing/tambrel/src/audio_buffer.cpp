// AudioBuffer: copy-in with downmix and resampling, copy-out with upmix, copies
// between buffers and the band split of the frame.
#include "tambrel/audio_buffer.h"

#include <algorithm>
#include <string>

#include "base/check.h"
#include "tambrel_common_audio/audio_util.h"

namespace tambrel::audio_buffer {
namespace {

namespace ca = tambrel_common_audio;

std::size_t bands_for(std::size_t frames) {
  if (frames == 480) return 3;
  if (frames == 320) return 2;
  return 1;
}

std::size_t checked_channels(std::size_t n) {
  if (n == 0) base::panic("num_channels must be > 0");
  return n;
}

void check_slice(std::size_t got, std::size_t want) {
  if (got < want) [[unlikely]] {
    base::panic("audio slice too short: " + std::to_string(got) + " < " + std::to_string(want));
  }
}

}  // namespace

AudioBuffer::AudioBuffer(std::size_t input_rate, std::size_t input_num_channels,
                         std::size_t buffer_rate, std::size_t buffer_num_channels,
                         std::size_t output_rate)
    : data_(buffer_rate / 100, checked_channels(buffer_num_channels), 1),
      input_num_frames_(input_rate / 100),
      input_num_channels_(input_num_channels),
      buffer_num_frames_(buffer_rate / 100),
      buffer_num_channels_(buffer_num_channels),
      output_num_frames_(output_rate / 100),
      num_channels_(buffer_num_channels),
      num_bands_(bands_for(buffer_rate / 100)),
      num_split_frames_(buffer_num_frames_ / num_bands_) {
  if (input_num_frames_ != buffer_num_frames_) {
    input_resamplers_.reserve(buffer_num_channels);
    for (std::size_t c = 0; c < buffer_num_channels; ++c) {
      input_resamplers_.emplace_back(input_num_frames_, buffer_num_frames_);
    }
  }
  if (output_num_frames_ != buffer_num_frames_) {
    output_resamplers_.reserve(buffer_num_channels);
    for (std::size_t c = 0; c < buffer_num_channels; ++c) {
      output_resamplers_.emplace_back(buffer_num_frames_, output_num_frames_);
    }
  }
  if (num_bands_ > 1) {
    split_data_.emplace(buffer_num_frames_, buffer_num_channels, num_bands_);
    splitting_filter_.emplace(buffer_num_channels, num_bands_);
  }
  // Made here so that no frame allocates.
  if (input_num_channels > 1 && buffer_num_channels == 1) downmix_scratch_.resize(input_num_frames_);
  resample_scratch_.resize(std::max({input_num_frames_, buffer_num_frames_, output_num_frames_}));
}

void AudioBuffer::set_downmixing_by_averaging() { downmix_by_averaging_ = true; }

void AudioBuffer::set_downmixing_to_specific_channel(std::size_t channel) {
  downmix_channel_ = channel;
  downmix_by_averaging_ = false;
}

void AudioBuffer::set_num_channels(std::size_t num_channels) {
  data_.set_num_channels(num_channels);
  if (split_data_) split_data_->set_num_channels(num_channels);
  num_channels_ = num_channels;
}

void AudioBuffer::copy_from_float(std::span<const std::span<const float>> src) {
  set_num_channels(buffer_num_channels_);
  const std::size_t n = input_num_frames_;
  const bool resample = input_num_frames_ != buffer_num_frames_;

  if (input_num_channels_ > 1 && buffer_num_channels_ == 1) {
    auto mixed = std::span<float>(downmix_scratch_);
    if (downmix_by_averaging_) {
      base::check(src.size() >= input_num_channels_, "audio source has fewer channels than its format");
      const float scale = 1.0f / static_cast<float>(input_num_channels_);
      for (std::size_t c = 0; c < input_num_channels_; ++c) check_slice(src[c].size(), n);
      for (std::size_t f = 0; f < n; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < input_num_channels_; ++c) sum += src[c][f];
        mixed[f] = scale * sum;
      }
    } else {
      base::check(downmix_channel_ < src.size(), "downmix channel out of range");
      check_slice(src[downmix_channel_].size(), n);
      std::copy_n(src[downmix_channel_].begin(), n, mixed.begin());
    }
    if (resample) {
      input_resamplers_[0].resample(mixed, data_.channel(0));
      ca::float_to_float_s16_slice_inplace(data_.channel(0));
    } else {
      ca::float_to_float_s16_slice(mixed, data_.channel(0));
    }
    return;
  }

  const std::size_t channels = std::min(num_channels_, src.size());
  for (std::size_t c = 0; c < channels; ++c) {
    check_slice(src[c].size(), n);
    const auto in = src[c].first(n);
    if (resample) {
      input_resamplers_[c].resample(in, data_.channel(c));
      ca::float_to_float_s16_slice_inplace(data_.channel(c));
    } else {
      ca::float_to_float_s16_slice(in, data_.channel(c));
    }
  }
}

void AudioBuffer::copy_to_float(std::size_t output_num_channels,
                                std::span<const std::span<float>> dest) {
  const std::size_t n = output_num_frames_;
  base::check(dest.size() >= std::max(output_num_channels, num_channels_),
              "audio destination has fewer slices than channels");
  for (std::size_t c = 0; c < num_channels_; ++c) {
    check_slice(dest[c].size(), n);
    if (buffer_num_frames_ == n) {
      ca::float_s16_to_float_slice(data_.channel(c), dest[c].first(n));
    } else {
      ca::float_s16_to_float_slice_inplace(data_.channel(c));
      output_resamplers_[c].resample(data_.channel(c), dest[c].first(n));
    }
  }
  for (std::size_t c = num_channels_; c < output_num_channels; ++c) {
    check_slice(dest[c].size(), n);
    std::copy_n(dest[0].begin(), n, dest[c].begin());
  }
}

void AudioBuffer::copy_to_buffer(AudioBuffer& dest) {
  const std::size_t n = output_num_frames_;
  for (std::size_t c = 0; c < num_channels_; ++c) {
    auto target = dest.data_.channel(c);
    if (buffer_num_frames_ == n) {
      base::check(target.size() >= n, "dest is out of bounds");
      std::copy_n(data_.channel(c).begin(), n, target.begin());
    } else {
      auto temporary = std::span<float>(resample_scratch_).first(dest.buffer_num_frames_);
      output_resamplers_[c].resample(data_.channel(c), temporary);
      std::copy(temporary.begin(), temporary.end(), target.begin());
    }
  }
  for (std::size_t c = num_channels_; c < dest.num_channels_; ++c) {
    auto target = dest.data_.channel(c);
    if (target.size() < n) base::panic("dest is out of bounds");
    const auto first = dest.data_.channel(0);
    std::copy_n(first.begin(), n, target.begin());
  }
}

void AudioBuffer::split_into_frequency_bands() {
  if (splitting_filter_) splitting_filter_->analysis(data_, *split_data_);
}

void AudioBuffer::merge_frequency_bands() {
  if (splitting_filter_) splitting_filter_->synthesis(*split_data_, data_);
}

std::span<float> AudioBuffer::split_band(std::size_t c, std::size_t b) {
  base::check(split_data_.has_value(), "audio buffer has no split bands");
  return split_data_->band(c, b);
}

std::span<const float> AudioBuffer::split_band(std::size_t c, std::size_t b) const {
  base::check(split_data_.has_value(), "audio buffer has no split bands");
  return split_data_->band(c, b);
}

}  // namespace tambrel::audio_buffer
