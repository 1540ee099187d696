// The dictation pipeline's commands and recognition events.
#include "kivo_voice_pipeline/pipelines/dictation.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

#include "kivo_voice_pipeline/adapters/engine_asr.h"
#include "pipeline_common.h"

namespace kivo_voice_pipeline::pipelines {

namespace nc = asr_node::asr_node_command;
namespace ne = asr_node::asr_node_event;
using runner::EventList;
using runner::StepResult;

namespace {

constexpr detail::PipelineNames kNames{"dictation pipeline", "no active dictation pipeline turn",
                                       "dictation pipeline config kind"};

asr_node::AsrNodeEvent forward_unchanged(asr_node::AsrNodeEvent event) { return event; }

}  // namespace

AsrContext merge_context(command::UpdateContext update) {
  AsrContext context = update.context ? std::move(*update.context) : AsrContext{};
  if (!context.hotwords) context.hotwords = std::move(update.hotwords);
  return context;
}

void DictationPipelineLoop::attach_node_events(base::rt::Sender<NodeEvent> sink) {
  node_.forward_events(*runtime_, std::move(sink), &forward_unchanged);
}

boost::asio::awaitable<StepResult> DictationPipelineLoop::handle(BasePipeline& base, PipelineCommand command) {
  if (std::holds_alternative<command::StartTurn>(command)) {
    first_audio_seen_ = false;
    first_partial_seen_ = false;
    commit_pending_ = false;
    co_return co_await detail::start_recognition_turn(base, node_);
  }
  auto set = co_await detail::context_or_config<pipeline_config::Dictation>(node_, command, settings_, kNames);
  if (set) co_return std::move(*set);
  if (std::holds_alternative<command::Shutdown>(command)) {
    co_await detail::send_ignoring_result<asr_node::AsrNodeCommand>(node_, nc::Shutdown{});
    commit_pending_ = false;
    base.current_turn.reset();
    co_return EventList{event::StateChanged{PipelineState::Finished}};
  }
  std::string id;
  auto step = co_await detail::send_turn_command(base, node_, command, kNames, id, first_audio_seen_, commit_pending_);
  if (step) co_return std::move(*step);
  asr_node::AsrNodeCommand cancel = nc::Cancel{id};
  auto sent = co_await node_.send(std::move(cancel));
  if (!sent) co_return std::unexpected(sent.error());
  commit_pending_ = false;
  co_return base.end_events(id, TurnStage::Cancelled, TurnOutcome::Cancelled, PipelineState::Idle);
}

boost::asio::awaitable<StepResult> DictationPipelineLoop::on_node_event(BasePipeline& base, NodeEvent node_event) {
  const auto current = detail::current_turn_of(base, detail::turn_of(node_event));
  if (!current) co_return EventList{};
  const std::string& id = *current;
  EventList out;
  if (auto* final_text = std::get_if<ne::TurnFinal>(&node_event)) {
    out.emplace_back(base.timing(id, TurnStage::AsrFinal));
    out.emplace_back(event::AsrTurnFinal{id, std::move(final_text->text)});
    if (commit_pending_) {
      commit_pending_ = false;
      for (auto& e : base.end_events(id, TurnStage::Completed, TurnOutcome::Transcribed, PipelineState::Finished)) {
        out.push_back(std::move(e));
      }
    }
  } else {
    detail::append_recognition_text(base, id, node_event, first_partial_seen_, out);
  }
  co_return out;
}

PipelineHandle DictationPipeline::spawn_configured(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                   const kivo_voice_engine::AsrConfig& config) {
  auto adapter = adapters::EngineAsrAdapter::spawn_with_commit_mode(runtime, config,
                                                                    adapters::engine_asr::CommitMode::Answer);
  return spawn_with_node(runtime, settings, asr_node::spawn_asr_node(runtime, std::move(adapter)));
}

PipelineHandle DictationPipeline::spawn_with_node(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                  asr_node::AsrNodeHandle node) {
  return PipelineRunner::spawn_handler(runtime, DictationPipelineLoop(runtime, settings, std::move(node)));
}

}  // namespace kivo_voice_pipeline::pipelines
