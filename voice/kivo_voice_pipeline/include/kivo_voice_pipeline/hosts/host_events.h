// What an audio host reports to its owner: pipeline events as the pipeline emitted
// them, input levels and host errors.
#pragma once

#include <string>
#include <variant>

#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::local_audio {

namespace host_event {
struct Pipeline {
  PipelineEvent event;
  friend bool operator==(const Pipeline&, const Pipeline&) = default;
};
// The input level, as the engine or the host measured it.
struct Level {
  float level = 0.0F;
  friend bool operator==(Level, Level) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace host_event

using LocalAudioPipelineEvent = std::variant<host_event::Pipeline, host_event::Level, host_event::Error>;

inline constexpr std::size_t kHostCommandCapacity = 128;
inline constexpr std::size_t kHostEventCapacity = 256;

}  // namespace kivo_voice_pipeline::local_audio
