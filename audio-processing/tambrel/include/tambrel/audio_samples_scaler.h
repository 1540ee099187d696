// AudioSamplesScaler: a gain on every channel of an AudioBuffer, ramped linearly over
// one frame when it changes, with saturation to the 16-bit range.
#pragma once

#include <cstdint>

#include "tambrel/audio_buffer.h"

namespace tambrel::audio_samples_scaler {

// Keeps the gain reached at the end of the last frame. A plain single-threaded value;
// `process` works in place and allocates nothing.
class AudioSamplesScaler {
 public:
  explicit AudioSamplesScaler(float initial_gain)
      : previous_gain_(initial_gain), target_gain_(initial_gain) {}

  // The gain the next frame ramps to.
  void set_gain(float gain) { target_gain_ = gain; }

  // Scales the full-band data of every channel in use. Gains 1.0 → 1.0 leave the
  // buffer untouched (no saturation); otherwise samples end in −32768..32767.
  void process(audio_buffer::AudioBuffer& buffer);

  [[nodiscard]] float previous_gain() const { return previous_gain_; }
  [[nodiscard]] float target_gain() const { return target_gain_; }

 private:
  float previous_gain_;
  float target_gain_;
  std::int32_t samples_per_channel_ = -1;
  float one_by_samples_per_channel_ = -1.0f;
};

}  // namespace tambrel::audio_samples_scaler
