// The audio device input/output layer: a host, its devices, their default stream
// configurations and 32-bit float input and output streams. Backends: PortAudio
// (default_audio_host) and the in-process fake (platform/fake/audio_devices.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::audio {

enum class SampleFormat : std::uint8_t { F32, I16, U16, I32 };

// A device's default stream configuration.
struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat sample_format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// What a stream is built with: always 32-bit float samples, the default buffer size
// and no timeout.
struct StreamRequest {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

// Data callbacks run on the stream's audio thread, one block at a time, interleaved
// samples; they must not block. The error callback may run on any thread with the
// error's display text; when a device disappears the stream is paused first.
using InputDataCallback = std::function<void(std::span<const float>)>;
// When a captured block was captured: the instant, on the steady clock, at which its
// first sample was (the device's own capture time where the backend reports one, else
// the block's arrival less its length), and whether input was lost just before it (the
// device's buffer overran), so that the block does not follow on from the one before.
struct CaptureTime {
  std::chrono::steady_clock::time_point first{};
  bool after_loss = false;
};
// An input data callback that gets each block's capture time with it.
using TimedInputDataCallback = std::function<void(std::span<const float>, CaptureTime)>;
using OutputDataCallback = std::function<void(std::span<float>)>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built stream, created paused. Destroying it closes it: after the destructor
// returns, no callback of the stream runs again. play/pause from one thread at a time.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  [[nodiscard]] virtual base::Status play() = 0;
  [[nodiscard]] virtual base::Status pause() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  [[nodiscard]] virtual base::Result<std::string> name() const = 0;
  [[nodiscard]] virtual bool supports_input() const = 0;
  [[nodiscard]] virtual bool supports_output() const = 0;
  [[nodiscard]] virtual base::Result<StreamConfig> default_input_config() const = 0;
  [[nodiscard]] virtual base::Result<StreamConfig> default_output_config() const = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<AudioStream>> build_input_stream(
      const StreamRequest& request, InputDataCallback data, StreamErrorCallback error) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<AudioStream>> build_output_stream(
      const StreamRequest& request, OutputDataCallback data, StreamErrorCallback error) = 0;
  // An input stream whose blocks carry their capture time. By default the block's
  // arrival stands for the end of its capture.
  [[nodiscard]] virtual base::Result<std::unique_ptr<AudioStream>> build_timed_input_stream(
      const StreamRequest& request, TimedInputDataCallback data, StreamErrorCallback error);
};

// A host's devices. Thread-safe.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  [[nodiscard]] virtual base::Result<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  [[nodiscard]] virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  [[nodiscard]] virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // Probes the devices again when the machine's sound set-up changed since the last probe
  // (a sound server came up or went, a sound card came or went) and no stream is open;
  // true when it probed. A host whose devices cannot change does nothing. May take as long
  // as the first probe did: not for an audio thread or a key's path.
  virtual bool refresh() { return false; }
};

// This machine's default host (PortAudio's default host API). A host whose library
// cannot start answers with a failing device listing and no default devices. The
// library's probe of the devices is kept while the sound set-up stays as it was; a host
// probes again, once no stream is open, where it changed, and (at most every 2 s) where
// the last probe found no default input.
[[nodiscard]] std::shared_ptr<AudioHost> default_audio_host();

}  // namespace platform::audio
