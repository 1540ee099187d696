// InputProcessor: mono mix and ring pushes on the capture thread.
#include "kivo_audio/engine/input_processor.h"

#include <algorithm>

namespace kivo_audio::engine::input {

void InputProcessor::process_input(std::span<const float> samples) {
  if (channels_ <= 1) {
    for (const float x : samples) push(x);
    return;
  }
  const auto divisor = static_cast<float>(channels_);
  for (std::size_t i = 0; i < samples.size(); i += channels_) {
    const std::size_t end = std::min(samples.size(), i + channels_);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += samples[j];
    push(sum / divisor);
  }
}

void InputProcessor::process_input_until(std::span<const float> samples, std::chrono::steady_clock::time_point until) {
  process_input(samples);
  if (clock_) clock_->publish(stored_, until);
}

}  // namespace kivo_audio::engine::input
