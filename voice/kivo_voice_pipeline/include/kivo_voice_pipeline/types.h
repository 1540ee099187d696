// The vocabulary of a voice pipeline: audio frames, commands in, events out, the
// pipeline error with its display texts, and the recognition context types.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_voice_provider/types.h"

namespace kivo_voice_pipeline::types {

// One block of PCM audio: interleaved 32-bit float samples, nominally -1..1. Well
// formed when sample_rate > 0, channels > 0 and the sample count is a multiple of
// channels; the recognition path carries mono 16 kHz.
struct AudioFrame {
  std::string source;  // "local", "keyboard" ...
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};

using kivo_voice_provider::AsrContextTextHint;
using kivo_voice_provider::AsrHotword;
using kivo_voice_provider::AsrHotwords;

// Recognition context for the coming turns.
struct AsrContext {
  std::vector<AsrContextTextHint> text_hints;
  std::optional<AsrHotwords> hotwords;
  friend bool operator==(const AsrContext&, const AsrContext&) = default;
};

// Turn settings; no pipeline of this system reads them, they are carried.
struct PipelineTurnSettings {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> second;
  std::uint64_t number = 700;
  friend bool operator==(const PipelineTurnSettings&, const PipelineTurnSettings&) = default;
};

struct VoiceAgentPromptDefinition {
  std::map<std::string, std::string> variables;
  friend bool operator==(const VoiceAgentPromptDefinition&, const VoiceAgentPromptDefinition&) = default;
};

namespace pipeline_config {
struct Dictation {
  PipelineTurnSettings settings;
  friend bool operator==(const Dictation&, const Dictation&) = default;
};
struct Polish {
  PipelineTurnSettings settings;
  friend bool operator==(const Polish&, const Polish&) = default;
};
struct Prompted {
  VoiceAgentPromptDefinition prompt;
  friend bool operator==(const Prompted&, const Prompted&) = default;
};
struct OtherA {
  friend bool operator==(OtherA, OtherA) = default;
};
struct OtherB {
  friend bool operator==(OtherB, OtherB) = default;
};
}  // namespace pipeline_config

using VoiceAgentPipelineConfig = std::variant<pipeline_config::Dictation, pipeline_config::Polish,
                                              pipeline_config::Prompted, pipeline_config::OtherA, pipeline_config::OtherB>;

namespace command {
struct StartTurn {
  friend bool operator==(StartTurn, StartTurn) = default;
};
struct Audio {
  AudioFrame frame;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Commit {
  friend bool operator==(Commit, Commit) = default;
};
// Reason 0: the user cancelled or interrupted; 2: the owner dropped its audio host.
struct Cancel {
  std::uint8_t reason = 0;
  friend bool operator==(Cancel, Cancel) = default;
};
struct UpdateContext {
  std::optional<AsrHotwords> hotwords;
  std::optional<AsrContext> context;
  friend bool operator==(const UpdateContext&, const UpdateContext&) = default;
};
struct Configure {
  VoiceAgentPipelineConfig config;
  friend bool operator==(const Configure&, const Configure&) = default;
};
struct Shutdown {
  friend bool operator==(Shutdown, Shutdown) = default;
};
struct StopPlayback {
  friend bool operator==(StopPlayback, StopPlayback) = default;
};
}  // namespace command

using PipelineCommand = std::variant<command::StartTurn, command::Audio, command::Commit, command::Cancel,
                                     command::UpdateContext, command::Configure, command::Shutdown,
                                     command::StopPlayback>;

// Ordered: the audio host compares values. 2, 4 and 5 are reserved.
enum class PipelineState : std::uint8_t { Idle = 0, Listening = 1, Processing = 3, Finished = 6 };
// 3 and 4 are reserved.
enum class TurnOutcome : std::uint8_t { Completed = 0, Transcribed = 1, Cancelled = 2, Failed = 5 };
// 4, 5 and 8 are reserved.
enum class TurnStage : std::uint8_t {
  FirstInputAudio = 0,
  FirstAsrPartial = 1,
  AsrFinal = 2,
  FirstPolishDelta = 3,
  Completed = 6,
  Cancelled = 7,
};

namespace event {
struct StateChanged {
  PipelineState state;
  friend bool operator==(StateChanged, StateChanged) = default;
};
struct TurnStarted {
  std::string turn_id;
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct AsrPartial {
  std::string turn_id;
  std::string text;
  friend bool operator==(const AsrPartial&, const AsrPartial&) = default;
};
struct AsrSegmentFinal {
  std::string turn_id;
  std::string text;
  friend bool operator==(const AsrSegmentFinal&, const AsrSegmentFinal&) = default;
};
struct AsrTurnFinal {
  std::string turn_id;
  std::string text;
  friend bool operator==(const AsrTurnFinal&, const AsrTurnFinal&) = default;
};
struct PolishDelta {
  std::string turn_id;
  std::string delta;
  friend bool operator==(const PolishDelta&, const PolishDelta&) = default;
};
struct PolishDone {
  std::string turn_id;
  std::string text;
  friend bool operator==(const PolishDone&, const PolishDone&) = default;
};
struct TurnEnded {
  std::string turn_id;
  TurnOutcome outcome;
  friend bool operator==(const TurnEnded&, const TurnEnded&) = default;
};
// elapsed_ms counts from the start of the pipeline task, not of the turn.
struct TurnTiming {
  std::string turn_id;
  TurnStage stage;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const TurnTiming&, const TurnTiming&) = default;
};
struct Error {
  std::string message;
  std::optional<std::string> turn_id;
  friend bool operator==(const Error&, const Error&) = default;
};
struct EndpointGraceStarted {
  std::string turn_id;
  std::uint64_t grace_ms = 0;
  friend bool operator==(const EndpointGraceStarted&, const EndpointGraceStarted&) = default;
};
struct SpeechAudio {
  AudioFrame frame;
  std::string first;
  std::string second;
  friend bool operator==(const SpeechAudio&, const SpeechAudio&) = default;
};
struct OpenMicChanged {
  bool open = false;
  friend bool operator==(OpenMicChanged, OpenMicChanged) = default;
};
struct SpeechStarted {
  std::string first;
  std::string second;
  friend bool operator==(const SpeechStarted&, const SpeechStarted&) = default;
};
struct SpeechInterrupted {
  std::string text;
  friend bool operator==(const SpeechInterrupted&, const SpeechInterrupted&) = default;
};
}  // namespace event

using PipelineEvent =
    std::variant<event::StateChanged, event::TurnStarted, event::AsrPartial, event::AsrSegmentFinal,
                 event::AsrTurnFinal, event::PolishDelta, event::PolishDone, event::TurnEnded, event::TurnTiming,
                 event::Error, event::EndpointGraceStarted, event::SpeechAudio, event::OpenMicChanged,
                 event::SpeechStarted, event::SpeechInterrupted>;

// A pipeline failure; display() gives the texts callers and events carry.
class PipelineError {
 public:
  enum class Kind : std::uint8_t {
    ShutDown,
    UnsupportedCommand,
    InvalidState,
    CommandChannelClosed,
    CommandChannelFull,
    InvalidAudioFormat,
    JoinFailed,
    Message,
  };

  [[nodiscard]] static PipelineError shut_down() { return {Kind::ShutDown, {}}; }
  [[nodiscard]] static PipelineError unsupported_command(std::string what) {
    return {Kind::UnsupportedCommand, std::move(what)};
  }
  [[nodiscard]] static PipelineError invalid_state(std::string what) { return {Kind::InvalidState, std::move(what)}; }
  [[nodiscard]] static PipelineError command_channel_closed() { return {Kind::CommandChannelClosed, {}}; }
  [[nodiscard]] static PipelineError command_channel_full() { return {Kind::CommandChannelFull, {}}; }
  [[nodiscard]] static PipelineError invalid_audio_format(std::string what) {
    return {Kind::InvalidAudioFormat, std::move(what)};
  }
  [[nodiscard]] static PipelineError join_failed(std::string what) { return {Kind::JoinFailed, std::move(what)}; }
  [[nodiscard]] static PipelineError message(std::string text) { return {Kind::Message, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }
  // "pipeline is shut down", "invalid pipeline state: <payload>", ...
  [[nodiscard]] std::string display() const;

  friend bool operator==(const PipelineError&, const PipelineError&) = default;

 private:
  PipelineError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <class T>
using PipelineResult = std::expected<T, PipelineError>;

}  // namespace kivo_voice_pipeline::types

namespace kivo_voice_pipeline {
using namespace types;  // NOLINT: the pipeline's vocabulary, used everywhere
}  // namespace kivo_voice_pipeline
