// InputProcessor: the capture callback that puts every captured sample into the
// microphone (or raw input) ring and the level ring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
// its samples are in the first ring (counting those the ring took). The times a device
// reports come late by a few ms in some blocks (a position the host API updated a while
// ago), while its samples come at its rate: the stamp follows the line on which the
// stream's samples lie by the earliest report (sample 0's instant, the lowest any block
// has put it at), which rises again by 5 ms a second so that a device whose clock runs
// slow finds its line again. Lost samples move the line at once: a block that follows
// lost input (the device's overrun), one the first ring refused samples of, and the
// block after that one each put the line where their own report says.
class InputProcessor final : public audio::drivers::AudioInputCallback {
 public:
  InputProcessor(SampleProducer first, SampleProducer level, std::size_t channels = 1,
                 std::shared_ptr<CaptureClock> clock = nullptr)
      : first_(std::move(first)), level_(std::move(level)), channels_(channels), clock_(std::move(clock)) {}

  void process_input(std::span<const float> samples) override;
  void process_input_until(std::span<const float> samples, std::chrono::steady_clock::time_point until,
                           bool after_loss) override;

  [[nodiscard]] std::size_t channels() const { return channels_; }
  // Forgets the line of the stream's samples: a stream started again after a stop lies
  // on a line of its own (its samples resume later than the count says). Only while no
  // block is being delivered (the stream stopped or not yet started).
  void restart_line() { origin_.reset(); }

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
  std::optional<std::chrono::steady_clock::time_point> origin_;  // sample 0 on the line
  std::chrono::steady_clock::time_point origin_seen_{};          // the last block's end
  bool refused_last_ = false;  // the first ring refused samples of the last block
};

}  // namespace kivo_audio::engine::input
