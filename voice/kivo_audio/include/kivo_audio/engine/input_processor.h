// InputProcessor: the capture callback that puts every captured sample into the
// microphone (or raw input) ring and the level ring.
#pragma once

#include <cstddef>
#include <span>

#include "kivo_audio/audio/drivers/traits.h"
#include "kivo_audio/engine/ring.h"

namespace kivo_audio::engine::input {

// Runs on the capture driver's audio thread: takes no lock, allocates nothing, never
// blocks. Blocks of `channels` interleaved samples are averaged to mono (a trailing
// short group by the full channel count); each sample goes to the first ring, then to
// the level ring, and a full ring drops that sample for that ring only.
class InputProcessor final : public audio::drivers::AudioInputCallback {
 public:
  InputProcessor(SampleProducer first, SampleProducer level, std::size_t channels = 1)
      : first_(std::move(first)), level_(std::move(level)), channels_(channels) {}

  void process_input(std::span<const float> samples) override;

  [[nodiscard]] std::size_t channels() const { return channels_; }

 private:
  void push(float sample) {
    (void)first_.push(sample);
    (void)level_.push(sample);
  }

  SampleProducer first_;
  SampleProducer level_;
  std::size_t channels_;
};

}  // namespace kivo_audio::engine::input
