// The interface every stream driver answers, and the two callbacks drivers call from
// the platform's audio threads (capture: mono samples in; playback: stereo frames out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace kivo_audio::audio::drivers {

// Receives captured audio: mono samples at the driver's target input rate, in order.
// Called on the driver's audio thread only; must not block, lock or allocate after
// its first block. The slice may be empty.
class AudioInputCallback {
 public:
  virtual ~AudioInputCallback() = default;
  virtual void process_input(std::span<const float> samples) = 0;
  // The same, from a driver that knows when the block's capture ended (the instant
  // after its last sample, on the steady clock) and whether input was lost just before
  // it (`after_loss`: the block does not follow on from the last one).
  virtual void process_input_until(std::span<const float> samples, std::chrono::steady_clock::time_point until,
                                   bool after_loss) {
    (void)until;
    (void)after_loss;
    process_input(samples);
  }
};

// Produces playback audio: fills the whole buffer with interleaved stereo frames
// (left, right) at the engine's output rate. Called on the driver's audio thread
// only, under the same rules as AudioInputCallback. Drivers pass an even-length
// zero-filled buffer, except the device-layer playback driver when its rates are
// equal (then the device's own buffer is passed straight through).
class AudioCallback {
 public:
  virtual ~AudioCallback() = default;
  virtual void process_output(std::span<float> buffer) = 0;
};

// One audio device or device pair. Drivers are created stopped; start/stop/interrupt
// are called from one caller thread at a time. A driver owns its callback(s) and
// releases them (after closing its streams) when it is destroyed.
class AudioStreamDriver {
 public:
  virtual ~AudioStreamDriver() = default;
  [[nodiscard]] virtual base::Status start() = 0;
  virtual void stop() = 0;
  virtual void interrupt() = 0;
  [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
  [[nodiscard]] virtual std::uint16_t channels() const = 0;
  [[nodiscard]] virtual std::string device_name() const = 0;
  // What ended the driver's streams on their own since its last successful start (a
  // device that went away, a stream that finished unasked); nothing while they run as
  // asked. Drivers that cannot tell answer nothing. May be called while the streams run.
  [[nodiscard]] virtual std::optional<std::string> failure() const { return std::nullopt; }
};

using AudioInputCallbackBox = std::unique_ptr<AudioInputCallback>;
using AudioCallbackBox = std::unique_ptr<AudioCallback>;
using AudioStreamDriverBox = std::unique_ptr<AudioStreamDriver>;

}  // namespace kivo_audio::audio::drivers
