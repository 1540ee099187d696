// Constant and ramped gains with 16-bit saturation.
#include "tambrel/audio_samples_scaler.h"

#include <algorithm>

namespace tambrel::audio_samples_scaler {

void AudioSamplesScaler::process(audio_buffer::AudioBuffer& buffer) {
  const auto frames = static_cast<std::int32_t>(buffer.buffer_num_frames());
  if (frames != samples_per_channel_) {
    samples_per_channel_ = frames;
    one_by_samples_per_channel_ = 1.0f / static_cast<float>(frames);
  }
  if (target_gain_ == 1.0f && previous_gain_ == target_gain_) return;

  if (previous_gain_ == target_gain_) {
    for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
      for (float& v : buffer.channel(c)) v *= target_gain_;
    }
  } else {
    const float increment = (target_gain_ - previous_gain_) * one_by_samples_per_channel_;
    for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
      float g = previous_gain_;
      for (float& v : buffer.channel(c)) {
        g = increment > 0.0f ? std::min(g + increment, target_gain_)
                             : std::max(g + increment, target_gain_);
        v *= g;
      }
    }
  }
  previous_gain_ = target_gain_;
  for (std::size_t c = 0; c < buffer.num_channels(); ++c) {
    for (float& v : buffer.channel(c)) {
      v = v < -32768.0f ? -32768.0f : v;
      v = v > 32767.0f ? 32767.0f : v;
    }
  }
}

}  // namespace tambrel::audio_samples_scaler
