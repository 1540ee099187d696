// Pieces both pipelines share: the turn id of a node event, the stale-turn test, the
// configuration and shutdown steps, and the recognition node's side of a turn (its
// start, context, audio, commit and text events), which the dictation and the
// dictation-with-polish pipelines run alike.
#pragma once

#include <optional>
#include <string>
#include <utility>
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

// The texts a pipeline's refusals are told by: a command it does not take, a turn
// command without a turn, a configuration of another kind.
struct PipelineNames {
  const char* name;
  const char* no_turn;
  const char* config_kind;
};

// The id of the current turn when the event (by turn_of) belongs to it.
[[nodiscard]] inline std::optional<std::string> current_turn_of(const runner::BasePipeline& base,
                                                                const std::string* turn_id) {
  if (!is_current(base.current_turn, turn_id)) return std::nullopt;
  return *base.current_turn;
}

// Sends `command` to a node that is going away; whether it arrived does not matter.
template <class Command, class Node>
boost::asio::awaitable<void> send_ignoring_result(const Node& node, Command command) {
  auto ignored = co_await node.send(std::move(command));
  (void)ignored;
}

// A new turn: its id to the recognition node; StateChanged(Listening) and TurnStarted.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> start_recognition_turn(runner::BasePipeline& base,
                                                                              const asr_node::AsrNodeHandle& node);

// The merged context to the recognition node; no events.
[[nodiscard]] boost::asio::awaitable<runner::StepResult> update_recognition_context(const asr_node::AsrNodeHandle& node,
                                                                                  command::UpdateContext update);

// An UpdateContext (the merged context to the recognition node) or a Configure (the
// settings of a configuration of kind `Config`; one of another kind is an unsupported
// command); nullopt for any other command.
template <class Config>
[[nodiscard]] boost::asio::awaitable<std::optional<runner::StepResult>> context_or_config(
    const asr_node::AsrNodeHandle& node, PipelineCommand& command, PipelineTurnSettings& settings,
    const PipelineNames& names) {
  if (auto* update = std::get_if<command::UpdateContext>(&command)) {
    co_return co_await update_recognition_context(node, std::move(*update));
  }
  if (auto* configure = std::get_if<command::Configure>(&command)) {
    const auto* config = std::get_if<Config>(&configure->config);
    if (config == nullptr) {
      co_return runner::StepResult(std::unexpected(PipelineError::unsupported_command(names.config_kind)));
    }
    settings = config->settings;
    co_return runner::StepResult(runner::EventList{});
  }
  co_return std::nullopt;
}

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

// Audio and Commit of the current turn to the recognition node, as send_turn_audio and
// send_turn_commit; for a Cancel nothing is sent, the result is nullopt and `id` names
// the turn to cancel. Fails as turn_for_command.
[[nodiscard]] boost::asio::awaitable<std::optional<runner::StepResult>> send_turn_command(
    runner::BasePipeline& base, const asr_node::AsrNodeHandle& node, PipelineCommand& command,
    const PipelineNames& names, std::string& id, bool& first_audio_seen, bool& commit_pending);

// A partial or a segment final of turn `id` as pipeline events (the turn's first
// partial also gives its FirstAsrPartial timing); any other event adds nothing.
void append_recognition_text(const runner::BasePipeline& base, const std::string& id,
                             asr_node::AsrNodeEvent& node_event, bool& first_partial_seen, runner::EventList& out);

}  // namespace kivo_voice_pipeline::pipelines::detail
