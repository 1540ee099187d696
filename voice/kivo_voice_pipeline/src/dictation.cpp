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

constexpr const char* kName = "dictation pipeline";
constexpr const char* kNoTurn = "no active dictation pipeline turn";
constexpr const char* kConfigKind = "dictation pipeline config kind";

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
  if (auto* update = std::get_if<command::UpdateContext>(&command)) {
    co_return co_await detail::update_recognition_context(node_, std::move(*update));
  }
  if (auto* configure = std::get_if<command::Configure>(&command)) {
    auto* dictation = std::get_if<pipeline_config::Dictation>(&configure->config);
    if (dictation == nullptr) co_return std::unexpected(PipelineError::unsupported_command(kConfigKind));
    settings_ = dictation->settings;
    co_return EventList{};
  }
  if (std::holds_alternative<command::Shutdown>(command)) {
    asr_node::AsrNodeCommand out = nc::Shutdown{};
    auto ignored = co_await node_.send(std::move(out));
    (void)ignored;
    commit_pending_ = false;
    base.current_turn.reset();
    co_return EventList{event::StateChanged{PipelineState::Finished}};
  }
  auto turn = detail::turn_for_command(base, command, kName, kNoTurn);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  const std::string id = std::move(*turn);

  if (auto* audio = std::get_if<command::Audio>(&command)) {
    co_return co_await detail::send_turn_audio(base, node_, id, std::move(*audio), first_audio_seen_);
  }
  if (std::holds_alternative<command::Commit>(command)) {
    co_return co_await detail::send_turn_commit(node_, id, commit_pending_);
  }
  asr_node::AsrNodeCommand cancel = nc::Cancel{id};
  auto sent = co_await node_.send(std::move(cancel));
  if (!sent) co_return std::unexpected(sent.error());
  commit_pending_ = false;
  co_return base.end_events(id, TurnStage::Cancelled, TurnOutcome::Cancelled, PipelineState::Idle);
}

boost::asio::awaitable<StepResult> DictationPipelineLoop::on_node_event(BasePipeline& base, NodeEvent node_event) {
  if (!detail::is_current(base.current_turn, detail::turn_of(node_event))) co_return EventList{};
  const std::string id = *base.current_turn;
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
                                                                    adapters::engine_asr::CommitMode::FirstFinal);
  return spawn_with_node(runtime, settings, asr_node::spawn_asr_node(runtime, std::move(adapter)));
}

PipelineHandle DictationPipeline::spawn_with_node(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                  asr_node::AsrNodeHandle node) {
  return PipelineRunner::spawn_handler(runtime, DictationPipelineLoop(runtime, settings, std::move(node)));
}

}  // namespace kivo_voice_pipeline::pipelines
