// The generic pipeline runner: one task per pipeline that takes commands and node
// events one handling step at a time and publishes the resulting events, the turn
// bookkeeping every pipeline shares, and the handle its owner keeps.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_engine/select_either.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::runner {

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::size_t kNodeEventCapacity = 256;

using EventList = std::vector<PipelineEvent>;
using StepResult = PipelineResult<EventList>;

// Turn bookkeeping of one running pipeline, owned by its runner task.
class BasePipeline {
 public:
  explicit BasePipeline(base::rt::Clock& clock) : clock_(&clock), started_at(clock.now()) {}

  // "turn-<n>" with n counting from 1; replaces any current turn.
  std::string start_turn();
  // Clears the current turn; TurnTiming (stage, elapsed now), TurnEnded and, when a
  // state is given, StateChanged.
  [[nodiscard]] EventList end_events(const std::string& turn_id, TurnStage stage, TurnOutcome outcome,
                                     std::optional<PipelineState> state);
  // Whole milliseconds since the runner task started.
  [[nodiscard]] std::uint64_t elapsed_ms() const;
  [[nodiscard]] event::TurnTiming timing(const std::string& turn_id, TurnStage stage) const {
    return event::TurnTiming{turn_id, stage, elapsed_ms()};
  }

 private:
  base::rt::Clock* clock_;

 public:
  std::optional<std::string> current_turn;
  base::rt::Clock::TimePoint started_at;
  std::uint64_t turn_counter = 0;
};

// What a concrete pipeline implements; the runner is generic over it.
template <class H>
concept PipelineLoopHandler =
    requires(H& h, BasePipeline& base, PipelineCommand command, typename H::NodeEvent node_event,
             base::rt::Sender<typename H::NodeEvent> sink) {
      h.attach_node_events(std::move(sink));
      { h.handle(base, std::move(command)) } -> std::same_as<boost::asio::awaitable<StepResult>>;
      { h.on_node_event(base, std::move(node_event)) } -> std::same_as<boost::asio::awaitable<StepResult>>;
    };

// The owner's end of one pipeline: its events, its command sender (cloneable for the
// audio host) and its task. Owned by one owner; not shared.
class PipelineHandle {
 public:
  PipelineHandle(base::rt::Receiver<PipelineEvent> events, base::rt::Sender<PipelineCommand> commands,
                 base::rt::JoinHandle<void> task)
      : events_(std::move(events)), commands_(std::move(commands)), task_(std::move(task)) {}

  // Waits for room; CommandChannelClosed (command lost) once the pipeline ended.
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(PipelineCommand command) const;
  // Never waits: CommandChannelFull or CommandChannelClosed.
  [[nodiscard]] PipelineResult<void> try_send(PipelineCommand command) const;
  // send() for plain threads.
  [[nodiscard]] PipelineResult<void> blocking_send(PipelineCommand command) const;
  // The next event in emission order; nothing once the runner ended and all were read.
  [[nodiscard]] boost::asio::awaitable<std::optional<PipelineEvent>> next_event();
  [[nodiscard]] std::optional<PipelineEvent> blocking_next_event();
  [[nodiscard]] std::optional<PipelineEvent> try_next_event();
  // Waits for the runner; success also when already joined, JoinFailed when the task
  // failed or was aborted.
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> join();
  [[nodiscard]] PipelineResult<void> blocking_join();
  // The command sender to clone; only before close_commands.
  [[nodiscard]] const base::rt::Sender<PipelineCommand>& commands() const;
  // Drops this handle's command sender (clones keep the pipeline running); later
  // sends fail with CommandChannelClosed.
  void close_commands() noexcept { commands_.reset(); }

 private:
  base::rt::Receiver<PipelineEvent> events_;
  std::optional<base::rt::Sender<PipelineCommand>> commands_;
  std::optional<base::rt::JoinHandle<void>> task_;
};

// Publishes one handling step: its events in order (waiting for room), or one Error
// event with the step's display text and the turn id taken before the step. Message
// "pipeline event channel closed" when the owner's receiver is gone.
[[nodiscard]] boost::asio::awaitable<PipelineResult<void>> emit_result(const base::rt::Sender<PipelineEvent>& events,
                                                                       std::optional<std::string> turn_snapshot,
                                                                       StepResult result);

namespace detail {

template <PipelineLoopHandler H>
boost::asio::awaitable<void> run_pipeline(H handler, base::rt::Receiver<PipelineCommand> commands,
                                          base::rt::Receiver<typename H::NodeEvent> node_events,
                                          base::rt::Sender<PipelineEvent> events, base::rt::Clock* clock) {
  BasePipeline base(*clock);
  std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
  for (;;) {
    auto command_branch = base::rt::when(true, commands);
    auto node_branch = base::rt::when(true, node_events);
    auto next = co_await kivo_voice_engine::detail::select_either(rng, command_branch, node_branch);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) break;
      const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
      std::optional<std::string> snapshot = base.current_turn;
      StepResult step = co_await handler.handle(base, std::move(*command));
      auto published = co_await emit_result(events, std::move(snapshot), std::move(step));
      if (!published || shutdown) break;
    } else {
      auto& node_event = std::get<1>(next);
      if (!node_event) break;
      std::optional<std::string> snapshot = base.current_turn;
      StepResult step = co_await handler.on_node_event(base, std::move(*node_event));
      auto published = co_await emit_result(events, std::move(snapshot), std::move(step));
      if (!published) break;
    }
  }
}

}  // namespace detail

struct PipelineRunner {
  // Creates the node-event queue (256) and attaches the handler's nodes to it, then
  // the command (64) and event (256) queues, and spawns the runner task. Never fails.
  template <PipelineLoopHandler H>
  [[nodiscard]] static PipelineHandle spawn_handler(base::rt::Runtime& runtime, H handler) {
    auto [node_tx, node_rx] = base::rt::channel<typename H::NodeEvent>(kNodeEventCapacity);
    handler.attach_node_events(std::move(node_tx));
    auto [command_tx, command_rx] = base::rt::channel<PipelineCommand>(kCommandCapacity);
    auto [event_tx, event_rx] = base::rt::channel<PipelineEvent>(kEventCapacity);
    auto task = runtime.spawn(detail::run_pipeline<H>(std::move(handler), std::move(command_rx), std::move(node_rx),
                                                      std::move(event_tx), &runtime.clock()));
    return PipelineHandle(std::move(event_rx), std::move(command_tx), std::move(task));
  }
};

}  // namespace kivo_voice_pipeline::runner

namespace kivo_voice_pipeline {
using runner::BasePipeline;
using runner::PipelineHandle;
using runner::PipelineRunner;
}  // namespace kivo_voice_pipeline
