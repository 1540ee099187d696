// The recognition node's side of a turn, as both pipelines run it.
#include "pipeline_common.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

#include "kivo_voice_pipeline/pipelines/dictation.h"

namespace kivo_voice_pipeline::pipelines::detail {

namespace nc = asr_node::asr_node_command;
namespace ne = asr_node::asr_node_event;
using runner::EventList;
using runner::StepResult;

boost::asio::awaitable<StepResult> start_recognition_turn(runner::BasePipeline& base,
                                                          const asr_node::AsrNodeHandle& node) {
  std::string id = base.start_turn();
  asr_node::AsrNodeCommand start = nc::StartTurn{id};
  auto sent = co_await node.send(std::move(start));
  if (!sent) co_return std::unexpected(sent.error());
  co_return EventList{event::StateChanged{PipelineState::Listening}, event::TurnStarted{std::move(id)}};
}

boost::asio::awaitable<StepResult> update_recognition_context(const asr_node::AsrNodeHandle& node,
                                                              command::UpdateContext update) {
  asr_node::AsrNodeCommand out = nc::UpdateContext{merge_context(std::move(update))};
  auto sent = co_await node.send(std::move(out));
  if (!sent) co_return std::unexpected(sent.error());
  co_return EventList{};
}

PipelineResult<std::string> turn_for_command(const runner::BasePipeline& base, const PipelineCommand& command,
                                             const char* name, const char* no_turn) {
  const bool needs_turn = std::holds_alternative<command::Audio>(command) ||
                          std::holds_alternative<command::Commit>(command) ||
                          std::holds_alternative<command::Cancel>(command);
  if (!needs_turn) return std::unexpected(PipelineError::unsupported_command(name));
  if (!base.current_turn) return std::unexpected(PipelineError::invalid_state(no_turn));
  return *base.current_turn;
}

boost::asio::awaitable<StepResult> send_turn_audio(runner::BasePipeline& base, const asr_node::AsrNodeHandle& node,
                                                   const std::string& id, command::Audio audio,
                                                   bool& first_audio_seen) {
  EventList out;
  if (!first_audio_seen) {
    first_audio_seen = true;
    out.emplace_back(base.timing(id, TurnStage::FirstInputAudio));
  }
  asr_node::AsrNodeCommand send_audio = nc::Audio{std::move(audio.frame), id};
  auto sent = co_await node.send(std::move(send_audio));
  if (!sent) co_return std::unexpected(sent.error());
  co_return out;
}

boost::asio::awaitable<StepResult> send_turn_commit(const asr_node::AsrNodeHandle& node, const std::string& id,
                                                    bool& commit_pending) {
  asr_node::AsrNodeCommand commit = nc::Commit{id};
  auto sent = co_await node.send(std::move(commit));
  if (!sent) co_return std::unexpected(sent.error());
  commit_pending = true;
  co_return EventList{};
}

boost::asio::awaitable<std::optional<StepResult>> send_turn_command(runner::BasePipeline& base,
                                                                   const asr_node::AsrNodeHandle& node,
                                                                   PipelineCommand& command, const PipelineNames& names,
                                                                   std::string& id, bool& first_audio_seen,
                                                                   bool& commit_pending) {
  auto turn = turn_for_command(base, command, names.name, names.no_turn);
  if (!turn) co_return StepResult(std::unexpected(std::move(turn.error())));
  id = std::move(*turn);
  if (auto* audio = std::get_if<command::Audio>(&command)) {
    co_return co_await send_turn_audio(base, node, id, std::move(*audio), first_audio_seen);
  }
  if (std::holds_alternative<command::Commit>(command)) {
    co_return co_await send_turn_commit(node, id, commit_pending);
  }
  co_return std::nullopt;
}

void append_recognition_text(const runner::BasePipeline& base, const std::string& id,
                             asr_node::AsrNodeEvent& node_event, bool& first_partial_seen, EventList& out) {
  if (auto* partial = std::get_if<ne::Partial>(&node_event)) {
    if (!first_partial_seen) {
      first_partial_seen = true;
      out.emplace_back(base.timing(id, TurnStage::FirstAsrPartial));
    }
    out.emplace_back(event::AsrPartial{id, std::move(partial->text)});
  } else if (auto* segment = std::get_if<ne::SegmentFinal>(&node_event)) {
    out.emplace_back(event::AsrSegmentFinal{id, std::move(segment->text)});
  }
}

}  // namespace kivo_voice_pipeline::pipelines::detail
