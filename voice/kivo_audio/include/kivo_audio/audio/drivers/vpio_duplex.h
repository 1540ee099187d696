// VpioDuplexDriver: capture and playback through one voice-processing (echo-cancelling)
// duplex unit at its native rate, mono, resampled linearly to the engine's input rate and
// from its output rate, gated by one running flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kivo_audio/audio/drivers/traits.h"
#include "platform/voice_processing_unit.h"

namespace kivo_audio::audio::drivers::vpio_duplex {

// A unit call's failing status.
struct UnitError {
  platform::vpio::OSStatus status = 0;
  [[nodiscard]] std::string text() const;   // "OSStatus -50"
  [[nodiscard]] std::string debug() const;  // "AudioUnitError { status: -50 }"
};

// Capture state: native-rate mono in, input-rate mono to the callback. Owned by the
// unit's capture callback; allocation only while blocks grow.
class InputResampler {
 public:
  InputResampler(std::uint32_t source_rate, std::uint32_t destination_rate,
                 std::shared_ptr<std::atomic<bool>> running, AudioInputCallbackBox callback);
  // One cycle of captured samples; nothing reaches the callback while running is clear
  // or when the cycle yields no sample.
  void process(std::span<const float> samples);

 private:
  std::vector<float> pending_;
  std::vector<float> out_;
  double position_ = 0.0;
  std::uint32_t source_rate_;
  std::uint32_t destination_rate_;
  std::shared_ptr<std::atomic<bool>> running_;
  AudioInputCallbackBox callback_;
};

// Render state: pulls stereo frames at the output rate, plays their channel average
// at the native rate. Zeros while running is clear.
class MonoOutputResampler {
 public:
  MonoOutputResampler(std::uint32_t source_rate, std::uint32_t destination_rate,
                      std::shared_ptr<std::atomic<bool>> running, AudioCallbackBox callback);
  void render(std::span<float> out);

 private:
  std::vector<float> pending_;
  std::vector<float> pull_;
  double position_ = 0.0;
  std::uint32_t source_rate_;
  std::uint32_t destination_rate_;
  std::shared_ptr<std::atomic<bool>> running_;
  AudioCallbackBox callback_;
};

// Created initialised and stopped: the capture side discards, the render side plays
// silence until start. start/stop toggle running and the unit from the caller's
// thread; both unit callbacks take no lock. Destroying the driver stops, uninitialises
// and disposes of the unit, then releases both callbacks.
class VpioDuplexDriver final : public AudioStreamDriver {
 public:
  // This machine's components (none on Linux: "VPIO AudioUnit creation failed: ...").
  [[nodiscard]] static base::Result<std::unique_ptr<VpioDuplexDriver>> create(
      AudioInputCallbackBox input, AudioCallbackBox output, std::uint32_t input_rate,
      std::uint32_t output_rate);
  [[nodiscard]] static base::Result<std::unique_ptr<VpioDuplexDriver>> create(
      platform::vpio::AudioComponents& components, AudioInputCallbackBox input,
      AudioCallbackBox output, std::uint32_t input_rate, std::uint32_t output_rate);
  ~VpioDuplexDriver() override;

  base::Status start() override;
  void stop() override;
  void interrupt() override {}
  std::uint32_t sample_rate() const override { return native_rate_; }
  std::uint16_t channels() const override { return 1; }
  std::string device_name() const override { return "VoiceProcessingIO"; }

  struct Capture;

 private:
  VpioDuplexDriver() = default;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t native_rate_ = 48000;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<MonoOutputResampler> render_;
  std::unique_ptr<platform::vpio::AudioUnit> unit_;  // disposed first
  bool initialized_ = false;

  friend base::Status install_input_callback(VpioDuplexDriver&, AudioInputCallbackBox,
                                             std::uint32_t, std::uint32_t);
  friend base::Status install_output_callback(VpioDuplexDriver&, AudioCallbackBox,
                                              std::uint32_t, std::uint32_t);
};

// Build the resampler of each side and install it as the unit's capture (resp. render)
// callback; the side's stream format must be float, packed, native-endian and
// non-interleaved. The error is the unit error's text.
[[nodiscard]] base::Status install_input_callback(VpioDuplexDriver& driver,
                                                  AudioInputCallbackBox callback,
                                                  std::uint32_t native_rate,
                                                  std::uint32_t input_rate);
[[nodiscard]] base::Status install_output_callback(VpioDuplexDriver& driver,
                                                   AudioCallbackBox callback,
                                                   std::uint32_t native_rate,
                                                   std::uint32_t output_rate);

}  // namespace kivo_audio::audio::drivers::vpio_duplex

namespace kivo_audio::audio::drivers {
using vpio_duplex::VpioDuplexDriver;
}
