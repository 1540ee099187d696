// The dictation-with-polish pipeline's commands, recognition events and polish events.
#include "kivo_voice_pipeline/pipelines/polish.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

#include "kivo_voice_pipeline/adapters/engine_asr.h"
#include "pipeline_common.h"

namespace kivo_voice_pipeline::pipelines {

namespace nc = asr_node::asr_node_command;
namespace ne = asr_node::asr_node_event;
namespace pc = adapters::kivo_polish::llm_node_command;
namespace pe = adapters::kivo_polish::llm_node_event;
using adapters::kivo_polish::LlmNodeCommand;
using adapters::kivo_polish::LlmNodeEvent;
using runner::EventList;
using runner::StepResult;

namespace {

constexpr detail::PipelineNames kPolishNames{"polish pipeline", "no active polish pipeline turn",
                                             "polish pipeline config kind"};

PolishPipelineNodeEvent wrap_asr(asr_node::AsrNodeEvent event) {
  return PolishPipelineNodeEvent(std::in_place_index<0>, std::move(event));
}
PolishPipelineNodeEvent wrap_llm(LlmNodeEvent event) {
  return PolishPipelineNodeEvent(std::in_place_index<1>, std::move(event));
}

}  // namespace

void PolishPipelineLoop::attach_node_events(base::rt::Sender<NodeEvent> sink) {
  if (asr_.has_events()) asr_.forward_events(*runtime_, sink, &wrap_asr);
  if (polish_.has_events()) polish_.forward_events(*runtime_, std::move(sink), &wrap_llm);
}

boost::asio::awaitable<StepResult> PolishPipelineLoop::handle(BasePipeline& base, PipelineCommand command) {
  if (std::holds_alternative<command::StartTurn>(command)) {
    first_audio_seen_ = false;
    first_partial_seen_ = false;
    commit_pending_ = false;
    reset_polish();
    co_return co_await detail::start_recognition_turn(base, asr_);
  }
  auto set = co_await detail::context_or_config<pipeline_config::Polish>(asr_, command, settings_, kPolishNames);
  if (set) co_return std::move(*set);
  if (std::holds_alternative<command::Shutdown>(command)) {
    co_await detail::send_ignoring_result<asr_node::AsrNodeCommand>(asr_, nc::Shutdown{});
    co_await detail::send_ignoring_result<LlmNodeCommand>(polish_, pc::Shutdown{});
    commit_pending_ = false;
    reset_polish();
    base.current_turn.reset();
    co_return EventList{event::StateChanged{PipelineState::Finished}};
  }
  std::string id;
  auto step =
      co_await detail::send_turn_command(base, asr_, command, kPolishNames, id, first_audio_seen_, commit_pending_);
  if (step) co_return std::move(*step);
  asr_node::AsrNodeCommand cancel_asr = nc::Cancel{id};
  auto sent_asr = co_await asr_.send(std::move(cancel_asr));
  if (!sent_asr) co_return std::unexpected(sent_asr.error());
  LlmNodeCommand cancel_polish = pc::Cancel{id};
  auto sent_polish = co_await polish_.send(std::move(cancel_polish));
  if (!sent_polish) co_return std::unexpected(sent_polish.error());
  commit_pending_ = false;
  reset_polish();
  co_return base.end_events(id, TurnStage::Cancelled, TurnOutcome::Cancelled, std::nullopt);
}

boost::asio::awaitable<StepResult> PolishPipelineLoop::on_node_event(BasePipeline& base, NodeEvent node_event) {
  if (node_event.index() == 0) {
    asr_node::AsrNodeEvent asr_event = std::move(std::get<0>(node_event));
    co_return co_await on_asr_event(base, std::move(asr_event));
  }
  co_return handle_llm_event(base, std::move(std::get<1>(node_event)));
}

boost::asio::awaitable<StepResult> PolishPipelineLoop::on_asr_event(BasePipeline& base, asr_node::AsrNodeEvent node_event) {
  const auto current = detail::current_turn_of(base, detail::turn_of(node_event));
  if (!current) co_return EventList{};
  const std::string& id = *current;
  EventList out;
  if (auto* final_text = std::get_if<ne::TurnFinal>(&node_event)) {
    if (!commit_pending_) co_return EventList{};
    commit_pending_ = false;
    out.emplace_back(base.timing(id, TurnStage::AsrFinal));
    out.emplace_back(event::AsrTurnFinal{id, final_text->text});
    out.emplace_back(event::StateChanged{PipelineState::Processing});
    reset_polish();
    LlmNodeCommand request = pc::Request{id, std::move(final_text->text)};
    auto sent = co_await polish_.send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error());
  } else {
    detail::append_recognition_text(base, id, node_event, first_partial_seen_, out);
  }
  co_return out;
}

StepResult PolishPipelineLoop::handle_llm_event(BasePipeline& base, LlmNodeEvent node_event) {
  const auto current = detail::current_turn_of(base, detail::turn_of(node_event));
  if (!current) return EventList{};
  const std::string& id = *current;
  EventList out;
  if (auto* delta = std::get_if<pe::Delta>(&node_event)) {
    if (first_delta_pending_) {
      first_delta_pending_ = false;
      out.emplace_back(base.timing(id, TurnStage::FirstPolishDelta));
    }
    polish_text_ += delta->delta;
    out.emplace_back(event::PolishDelta{id, std::move(delta->delta)});
  } else if (std::holds_alternative<pe::Done>(node_event)) {
    out.emplace_back(event::PolishDone{id, std::exchange(polish_text_, std::string())});
    for (auto& e : base.end_events(id, TurnStage::Completed, TurnOutcome::Completed, std::nullopt)) {
      out.push_back(std::move(e));
    }
  } else if (auto* failed = std::get_if<pe::Failed>(&node_event)) {
    polish_text_.clear();
    base.current_turn.reset();
    out.emplace_back(event::Error{std::move(failed->message), id});
    out.emplace_back(event::TurnEnded{id, TurnOutcome::Failed});
  }
  return out;
}

PipelineHandle DictationPolishPipeline::spawn_configured(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                         const kivo_voice_engine::AsrConfig& config,
                                                         adapters::kivo_polish::PolishNodeSetup polish) {
  auto adapter = adapters::EngineAsrAdapter::spawn_with_commit_mode(runtime, config,
                                                                    adapters::engine_asr::CommitMode::Answer);
  auto asr = asr_node::spawn_asr_node(runtime, std::move(adapter));
  auto polish_node = adapters::kivo_polish::spawn_polish_node(runtime, std::move(polish));
  return spawn_with_nodes(runtime, settings, std::move(asr), std::move(polish_node));
}

PipelineHandle DictationPolishPipeline::spawn_with_nodes(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                         asr_node::AsrNodeHandle asr,
                                                         adapters::kivo_polish::PolishNodeHandle polish) {
  return PipelineRunner::spawn_handler(runtime, PolishPipelineLoop(runtime, settings, std::move(asr), std::move(polish)));
}

}  // namespace kivo_voice_pipeline::pipelines
