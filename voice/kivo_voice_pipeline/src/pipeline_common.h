// Pieces both pipelines share: the turn id of a node event, the stale-turn test, and
// the recognition node's side of a turn (its start, context, audio, commit and text
// events), which the dictation and the dictation-with-polish pipelines run alike.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_pipeline/asr_node.h"
#include "kivo_voice_pipeline/runner.h"

namespace kivo_voice_pipeline::pipelines::detail {

// The turn id an event of a node carries, or nullptr for an event without one.
template <class NodeEvent>
[[nodiscard]] const std::string* turn_of(const NodeEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        if constexpr (requires { e.turn_id; }) {
          return &e.turn_id;
        } else {
          return nullptr;
        }
      },
      event);
}

// True when an event for `turn_id` belongs to the current turn.
[[nodiscard]] inline bool is_current(const std::optional<std::string>& current, const std::string* turn_id) {
  return current && turn_id != nullptr && *current == *turn_id;
}

// A new turn: its id to the recognition node; StateChanged(Listening) and TurnStarted.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> start_recognition_turn(runner::BasePipeline& base,
                                                                              const asr_node::AsrNodeHandle& node);

// The merged context to the recognition node; no events.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> update_recognition_context(const asr_node::AsrNodeHandle& node,
                                                                                  command::UpdateContext update);

// The current turn for a command that needs one (Audio, Commit, Cancel): any other
// command is not one the pipeline `name` takes, and without a turn it fails with
// `no_turn`.
[[nodiscard]] PipelineResult<std::string> turn_for_command(const runner::BasePipeline& base,
                                                           const PipelineCommand& command, const char* name,
                                                           const char* no_turn);

// A frame of turn `id` to the recognition node; the turn's first frame also gives its
// FirstInputAudio timing.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> send_turn_audio(runner::BasePipeline& base,
                                                                       const asr_node::AsrNodeHandle& node,
                                                                       const std::string& id, command::Audio audio,
                                                                       bool& first_audio_seen);

// The commit of turn `id` to the recognition node; once it is sent the commit is
// pending. No events.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> send_turn_commit(const asr_node::AsrNodeHandle& node,
                                                                        const std::string& id, bool& commit_pending);

// A partial or a segment final of turn `id` as pipeline events (the turn's first
// partial also gives its FirstAsrPartial timing); any other event adds nothing.
void append_recognition_text(const runner::BasePipeline& base, const std::string& id,
                             asr_node::AsrNodeEvent& node_event, bool& first_partial_seen, runner::EventList& out);

}  // namespace kivo_voice_pipeline::pipelines::detail
