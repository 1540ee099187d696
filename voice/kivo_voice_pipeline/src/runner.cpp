// Turn bookkeeping, the pipeline handle and the publication of handling steps.
#include "kivo_voice_pipeline/runner.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include "base/check.h"

namespace kivo_voice_pipeline::runner {

std::string BasePipeline::start_turn() {
  ++turn_counter;
  std::string id = "turn-" + std::to_string(turn_counter);
  current_turn = id;
  return id;
}

EventList BasePipeline::end_events(const std::string& turn_id, TurnStage stage, TurnOutcome outcome,
                                   std::optional<PipelineState> state) {
  current_turn.reset();
  EventList out;
  out.emplace_back(timing(turn_id, stage));
  out.emplace_back(event::TurnEnded{turn_id, outcome});
  if (state) out.emplace_back(event::StateChanged{*state});
  return out;
}

std::uint64_t BasePipeline::elapsed_ms() const {
  const auto elapsed = clock_->now() - started_at;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

boost::asio::awaitable<PipelineResult<void>> PipelineHandle::send(PipelineCommand command) const {
  if (!commands_) co_return std::unexpected(PipelineError::command_channel_closed());
  auto sent = co_await commands_->send(std::move(command));
  if (!sent) co_return std::unexpected(PipelineError::command_channel_closed());
  co_return PipelineResult<void>{};
}

PipelineResult<void> PipelineHandle::try_send(PipelineCommand command) const {
  if (!commands_) return std::unexpected(PipelineError::command_channel_closed());
  auto sent = commands_->try_send(std::move(command));
  if (sent) return {};
  if (sent.error().is_full()) return std::unexpected(PipelineError::command_channel_full());
  return std::unexpected(PipelineError::command_channel_closed());
}

PipelineResult<void> PipelineHandle::blocking_send(PipelineCommand command) const {
  if (!commands_) return std::unexpected(PipelineError::command_channel_closed());
  if (!commands_->blocking_send(std::move(command))) return std::unexpected(PipelineError::command_channel_closed());
  return {};
}

boost::asio::awaitable<std::optional<PipelineEvent>> PipelineHandle::next_event() { co_return co_await events_.recv(); }

std::optional<PipelineEvent> PipelineHandle::blocking_next_event() { return events_.blocking_recv(); }

std::optional<PipelineEvent> PipelineHandle::try_next_event() {
  auto item = events_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

boost::asio::awaitable<PipelineResult<void>> PipelineHandle::join() {
  if (!task_) co_return PipelineResult<void>{};
  base::rt::JoinHandle<void> task = std::move(*task_);
  task_.reset();
  auto outcome = co_await task.join();
  if (!outcome) co_return std::unexpected(PipelineError::join_failed(outcome.error().message));
  co_return PipelineResult<void>{};
}

PipelineResult<void> PipelineHandle::blocking_join() {
  if (!task_) return {};
  base::rt::JoinHandle<void> task = std::move(*task_);
  task_.reset();
  auto outcome = task.blocking_join();
  if (!outcome) return std::unexpected(PipelineError::join_failed(outcome.error().message));
  return {};
}

const base::rt::Sender<PipelineCommand>& PipelineHandle::commands() const {
  base::check(commands_.has_value(), "pipeline command sender used after close_commands");
  return *commands_;
}

boost::asio::awaitable<PipelineResult<void>> emit_result(const base::rt::Sender<PipelineEvent>& events,
                                                         std::optional<std::string> turn_snapshot, StepResult result) {
  if (!result) {
    PipelineEvent error = event::Error{result.error().display(), std::move(turn_snapshot)};
    auto sent = co_await events.send(std::move(error));
    if (!sent) co_return std::unexpected(PipelineError::message("pipeline event channel closed"));
    co_return PipelineResult<void>{};
  }
  for (auto& e : *result) {
    auto sent = co_await events.send(std::move(e));
    if (!sent) co_return std::unexpected(PipelineError::message("pipeline event channel closed"));
  }
  co_return PipelineResult<void>{};
}

}  // namespace kivo_voice_pipeline::runner
