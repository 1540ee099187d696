// Placeholder drivers that never produce or consume audio (headless engines).
#pragma once

#include <cstdint>
#include <string>

#include "kivo_audio/audio/drivers/traits.h"

namespace kivo_audio::audio::drivers {

// Holds an input callback it never calls.
class DummyRecorder final : public AudioStreamDriver {
 public:
  DummyRecorder(AudioInputCallbackBox callback, std::uint32_t rate, std::uint16_t channels)
      : callback_(std::move(callback)), rate_(rate), channels_(channels) {}
  base::Status start() override { return {}; }
  void stop() override {}
  void interrupt() override {}
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }
  std::string device_name() const override { return "Dummy Recorder"; }

 private:
  AudioInputCallbackBox callback_;
  std::uint32_t rate_;
  std::uint16_t channels_;
};

// Holds an output callback it never calls.
class DummyDriver final : public AudioStreamDriver {
 public:
  DummyDriver(AudioCallbackBox callback, std::uint32_t rate, std::uint16_t channels)
      : callback_(std::move(callback)), rate_(rate), channels_(channels) {}
  base::Status start() override { return {}; }
  void stop() override {}
  void interrupt() override {}
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }
  std::string device_name() const override { return "Dummy Driver"; }

 private:
  AudioCallbackBox callback_;
  std::uint32_t rate_;
  std::uint16_t channels_;
};

}  // namespace kivo_audio::audio::drivers
