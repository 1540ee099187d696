// AudioEvent: what poll_events reports (input and output levels, viseme weights, and
// changes of the speaking flag).
#pragma once

#include <array>
#include <cstdint>

namespace kivo_audio::engine::events {

struct AudioEvent {
  enum class Kind : std::uint8_t { InputLevel, OutputLevel, Viseme, SpeakingChanged };
  Kind kind = Kind::InputLevel;
  std::array<float, 4> values{};  // the level in values[0], or the four viseme weights
  bool speaking = false;          // SpeakingChanged

  [[nodiscard]] static AudioEvent input_level(float v) { return {Kind::InputLevel, {v, 0, 0, 0}, false}; }
  [[nodiscard]] static AudioEvent output_level(float v) { return {Kind::OutputLevel, {v, 0, 0, 0}, false}; }
  [[nodiscard]] static AudioEvent viseme(const std::array<float, 4>& w) { return {Kind::Viseme, w, false}; }
  [[nodiscard]] static AudioEvent speaking_changed(bool s) { return {Kind::SpeakingChanged, {}, s}; }
  [[nodiscard]] float level() const { return values[0]; }
  friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};

}  // namespace kivo_audio::engine::events
