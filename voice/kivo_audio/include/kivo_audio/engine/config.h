// The engine's configuration record and its driver families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo_audio::engine::config {

enum class AudioBackend : std::uint8_t { Auto = 0, Platform = 1, VoiceProcessing = 2, Dummy = 3 };

// Defaults are those of the system-microphone host: capture only, 16 kHz, default input.
struct AudioManagerConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::uint32_t input_sample_rate = 16000;
  std::uint32_t output_sample_rate = 24000;
  std::uint32_t reserved_rate = 24000;  // carried, not read
  std::size_t input_ring_capacity = 64000;
  std::size_t playback_ring_capacity = 524288;
  std::size_t analysis_ring_capacity = 16384;
  std::size_t analysis_frame_size = 512;
  float viseme_smoothing = 0.6F;
  bool noise_suppression = false;
  bool low_voice = false;
  bool headless = false;
  bool input_only = true;
  bool output_only = false;
  AudioBackend backend = AudioBackend::Auto;
};

}  // namespace kivo_audio::engine::config
