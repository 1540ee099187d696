// Stream drivers over the audio device layer: DeviceRecorderDriver captures one input
// device to mono samples at a target rate; DevicePlaybackDriver plays stereo frames from
// the engine's mixer on one output device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "kivo_audio/audio/drivers/traits.h"
#include "platform/audio_devices.h"

namespace kivo_audio::audio::drivers {

// A stream's errors, handed from the audio thread to the owner's (device.cpp).
struct StreamFault;

// Captures the named input device (exact name; absent, or not found with a warning: the
// default input). The stream's callback converts each block to mono, resamples it to
// target_rate through a low-pass sinc resampler (nothing above the target's Nyquist
// frequency folds into the band) and calls the callback once per block (a block after
// lost input marked so), on the layer's audio thread, taking no lock and allocating
// nothing (the first block and blocks of any length included). The error callback, which may run on the audio thread,
// neither locks nor logs: it hands the error over through atomics, and the owner's thread
// logs it ("Audio input stream error: ...") when it next asks for failure(), stops,
// starts or destroys the driver. An error between a successful start and the next stop
// or interrupt (a vanished device, a stream that ended on its own) is also kept as the
// driver's failure() until the next start; the stream stays paused. Reports the stream
// makes while it is being paused or closed (lost input) are only logged. Destroying the
// driver closes the stream before releasing the callback.
class DeviceRecorderDriver final : public AudioStreamDriver {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<DeviceRecorderDriver>> create(
      AudioInputCallbackBox callback, std::optional<std::string> device_name,
      std::uint32_t target_rate);
  [[nodiscard]] static base::Result<std::unique_ptr<DeviceRecorderDriver>> create(
      platform::audio::AudioHost& host, AudioInputCallbackBox callback,
      std::optional<std::string> device_name, std::uint32_t target_rate);
  ~DeviceRecorderDriver() override;

  base::Status start() override;
  void stop() override;
  void interrupt() override;
  std::uint32_t sample_rate() const override { return target_rate_; }
  std::uint16_t channels() const override { return 1; }
  std::string device_name() const override { return name_; }
  std::optional<std::string> failure() const override;

  struct Capture;

 private:
  DeviceRecorderDriver() = default;
  std::string name_;
  std::uint32_t target_rate_ = 0;
  std::unique_ptr<Capture> capture_;                     // released after the stream
  std::unique_ptr<StreamFault> fault_;                   // released after the stream
  std::unique_ptr<platform::audio::AudioStream> stream_;
};

// Plays to the named output device (same choice rules as the recorder). The render
// callback asks the mixer for stereo frames at target_rate and interpolates them to
// the device's native rate (straight through when the rates are equal). A device whose
// default configuration is not stereo gets the frames mapped to its channels (mono: the
// average of left and right). The render callback takes no lock and allocates nothing.
// Its errors are handed over and logged ("Audio output stream error: ...") on the
// owner's thread as the recorder's are, and the first one after a start is failure()
// until the next start. Reports the native rate and the device's channel count.
class DevicePlaybackDriver final : public AudioStreamDriver {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<DevicePlaybackDriver>> create(
      AudioCallbackBox callback, std::optional<std::string> device_name,
      std::uint32_t target_rate);
  [[nodiscard]] static base::Result<std::unique_ptr<DevicePlaybackDriver>> create(
      platform::audio::AudioHost& host, AudioCallbackBox callback,
      std::optional<std::string> device_name, std::uint32_t target_rate);
  ~DevicePlaybackDriver() override;

  base::Status start() override;
  void stop() override;
  void interrupt() override;
  std::uint32_t sample_rate() const override { return native_rate_; }
  std::uint16_t channels() const override { return channels_; }
  std::string device_name() const override { return name_; }
  std::optional<std::string> failure() const override;

  struct Render;

 private:
  DevicePlaybackDriver() = default;
  std::string name_;
  std::uint32_t native_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::unique_ptr<Render> render_;                       // released after the stream
  std::unique_ptr<StreamFault> fault_;                   // released after the stream
  std::unique_ptr<platform::audio::AudioStream> stream_;
};

}  // namespace kivo_audio::audio::drivers
