// PushResampler: push resamplers sized from two sample rates for 10 ms frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_common_audio/push_sinc_resampler.h"

namespace tambrel_common_audio {

namespace detail {
[[noreturn]] void push_resampler_panic(const char* message);
[[noreturn]] void length_mismatch(std::size_t left, std::size_t right);
}  // namespace detail

// The per-sample-type resampling step. Only 32-bit floats are provided.
template <class T>
struct Sample;

template <>
struct Sample<float> {
  static std::size_t resample_channel(PushSincResampler& resampler, std::span<const float> source,
                                      std::span<float> destination) {
    return resampler.resample(source, destination);
  }
};

// One PushSincResampler per channel, from source rate / 100 to destination rate / 100
// samples per channel (built also when the two rates are equal). Allocates only at
// construction; a plain single-threaded value. Bad sizes abort the program.
template <class T>
class PushResampler {
 public:
  // Aborts, in order: "assertion failed: src_samples_per_channel > 0",
  // "assertion failed: dst_samples_per_channel > 0", "source frames exceed maximum"
  // (above 3840, that is 384 kHz) and "destination frames exceed maximum".
  PushResampler(std::int32_t source_rate_hz, std::int32_t destination_rate_hz,
                std::size_t num_channels)
      : num_channels_(num_channels) {
    const std::int32_t src = source_rate_hz / 100;
    const std::int32_t dst = destination_rate_hz / 100;
    if (src <= 0) detail::push_resampler_panic("assertion failed: src_samples_per_channel > 0");
    if (dst <= 0) detail::push_resampler_panic("assertion failed: dst_samples_per_channel > 0");
    src_samples_per_channel_ = static_cast<std::size_t>(src);
    dst_samples_per_channel_ = static_cast<std::size_t>(dst);
    if (src_samples_per_channel_ > kMaxFrames) detail::push_resampler_panic("source frames exceed maximum");
    if (dst_samples_per_channel_ > kMaxFrames) {
      detail::push_resampler_panic("destination frames exceed maximum");
    }
    resamplers_.reserve(num_channels);
    for (std::size_t c = 0; c < num_channels; ++c) {
      resamplers_.emplace_back(src_samples_per_channel_, dst_samples_per_channel_);
    }
  }

  // Resamples one mono frame: source holds exactly src_samples_per_channel samples,
  // destination at least dst_samples_per_channel; returns dst_samples_per_channel.
  // With equal counts the source is copied unchanged.
  std::size_t resample_mono(std::span<const T> source, std::span<T> destination) {
    if (num_channels_ != 1) detail::push_resampler_panic("resample_mono requires 1 channel");
    if (source.size() != src_samples_per_channel_) {
      detail::length_mismatch(source.size(), src_samples_per_channel_);
    }
    if (destination.size() < dst_samples_per_channel_) {
      detail::push_resampler_panic("assertion failed: dst.len() >= self.dst_samples_per_channel");
    }
    if (src_samples_per_channel_ == dst_samples_per_channel_) {
      std::copy(source.begin(), source.end(), destination.begin());
      return dst_samples_per_channel_;
    }
    return Sample<T>::resample_channel(resamplers_.front(), source, destination);
  }

  [[nodiscard]] std::size_t src_samples_per_channel() const { return src_samples_per_channel_; }
  [[nodiscard]] std::size_t dst_samples_per_channel() const { return dst_samples_per_channel_; }
  [[nodiscard]] std::size_t num_channels() const { return num_channels_; }

 private:
  static constexpr std::size_t kMaxFrames = 3840;

  std::vector<PushSincResampler> resamplers_;
  std::size_t src_samples_per_channel_ = 0;
  std::size_t dst_samples_per_channel_ = 0;
  std::size_t num_channels_;
};

}  // namespace tambrel_common_audio
