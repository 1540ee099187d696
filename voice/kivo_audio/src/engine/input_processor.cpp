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

void InputProcessor::process_input_until(std::span<const float> samples, std::chrono::steady_clock::time_point until,
                                         bool after_loss) {
  const std::uint64_t before = stored_;
  process_input(samples);
  if (!clock_) return;
  const std::size_t groups = channels_ <= 1 ? samples.size() : (samples.size() + channels_ - 1) / channels_;
  const bool refused = stored_ - before < groups;
  const bool lost = after_loss || refused || refused_last_;
  refused_last_ = refused;
  using Duration = std::chrono::steady_clock::duration;
  const auto length = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(stored_) / static_cast<double>(clock_->sample_rate())));
  const auto origin = until - length;
  if (origin_ && !lost) *origin_ += (until - origin_seen_) / 200;  // 5 ms a second
  if (!origin_ || lost || origin < *origin_) origin_ = origin;
  origin_seen_ = until;
  clock_->publish(stored_, *origin_ + length);
}

}  // namespace kivo_audio::engine::input
