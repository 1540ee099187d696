// InputProcessor: the capture callback that puts every captured sample into the
// microphone (or raw input) ring and the level ring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kivo_audio/audio/drivers/traits.h"
#include "kivo_audio/engine/capture_clock.h"
#include "kivo_audio/engine/ring.h"

namespace kivo_audio::engine::input {

// Runs on the capture driver's audio thread: takes no lock, allocates nothing, never
// blocks. Blocks of `channels` interleaved samples are averaged to mono (a trailing
// short group by the full channel count); each sample goes to the first ring, then to
// the level ring, and a full ring drops that sample for that ring only.
// With a capture clock, a block that comes with its capture time is stamped on it once
// its samples are in the first ring (counting those the ring took).
class InputProcessor final : public audio::drivers::AudioInputCallback {
 public:
  InputProcessor(SampleProducer first, SampleProducer level, std::size_t channels = 1,
                 std::shared_ptr<CaptureClock> clock = nullptr)
      : first_(std::move(first)), level_(std::move(level)), channels_(channels), clock_(std::move(clock)) {}

  void process_input(std::span<const float> samples) override;
  void process_input_until(std::span<const float> samples, std::chrono::steady_clock::time_point until) override;

  [[nodiscard]] std::size_t channels() const { return channels_; }

 private:
  void push(float sample) {
    if (first_.push(sample)) ++stored_;
    (void)level_.push(sample);
  }

  SampleProducer first_;
  SampleProducer level_;
  std::size_t channels_;
  std::shared_ptr<CaptureClock> clock_;
  std::uint64_t stored_ = 0;  // samples the first ring took
};

}  // namespace kivo_audio::engine::input
