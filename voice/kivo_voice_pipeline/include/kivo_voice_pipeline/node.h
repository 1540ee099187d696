// Pipeline nodes: a task with its own bounded command and event queues, reached
// through a NodeHandle, and the forwarding of a node's events into its pipeline.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/check.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::node {

inline constexpr std::size_t kNodeCommandCapacity = 64;
inline constexpr std::size_t kNodeEventCapacity = 256;

namespace detail {

template <class E, class P, class Wrap>
boost::asio::awaitable<void> forward_node_events(base::rt::Receiver<E> events, base::rt::Sender<P> sink, Wrap wrap) {
  while (auto item = co_await events.recv()) {
    P wrapped = wrap(std::move(*item));
    auto sent = co_await sink.send(std::move(wrapped));
    if (!sent) co_return;
  }
}

}  // namespace detail

// Owned by the pipeline handler that started the node. Dropping it closes the node's
// command queue (when it held the last sender) and detaches the task without
// aborting it: the node finishes what is queued and ends.
template <class C, class E>
class NodeHandle {
 public:
  NodeHandle(base::rt::Sender<C> commands, base::rt::Receiver<E> events, base::rt::JoinHandle<void> task)
      : commands_(std::move(commands)), events_(std::move(events)), task_(std::move(task)) {}

  // Waits for room; CommandChannelClosed (command dropped) once the node ended.
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(C command) const {
    if (!commands_) co_return std::unexpected(PipelineError::command_channel_closed());
    auto sent = co_await commands_->send(std::move(command));
    if (!sent) co_return std::unexpected(PipelineError::command_channel_closed());
    co_return PipelineResult<void>{};
  }

  // Takes the node's event receiver and starts a detached task that wraps every event
  // and sends it into `sink` (waiting for room) until the node's queue is drained or
  // the sink is closed. When the receiver was already taken only `sink` is dropped.
  template <class P, class Wrap>
  void forward_events(base::rt::Runtime& runtime, base::rt::Sender<P> sink, Wrap wrap) {
    if (!events_) return;
    base::rt::Receiver<E> events = std::move(*events_);
    events_.reset();
    auto detached = runtime.spawn(detail::forward_node_events<E, P, Wrap>(std::move(events), std::move(sink), wrap));
    (void)detached;
  }

  [[nodiscard]] bool has_events() const noexcept { return events_.has_value(); }
  // Drops the command sender: the node ends once its queue is drained.
  void close_commands() noexcept { commands_.reset(); }
  [[nodiscard]] std::optional<base::rt::JoinHandle<void>> take_task() {
    auto out = std::move(task_);
    task_.reset();
    return out;
  }

 private:
  std::optional<base::rt::Sender<C>> commands_;
  std::optional<base::rt::Receiver<E>> events_;
  std::optional<base::rt::JoinHandle<void>> task_;
};

// Creates the queues (both capacities at least 1) and spawns `body(command receiver,
// event sender)`, which returns the node's awaitable task.
template <class C, class E, class Body>
[[nodiscard]] NodeHandle<C, E> spawn_node_with_capacity(base::rt::Runtime& runtime, std::size_t command_capacity,
                                                        std::size_t event_capacity, Body body) {
  base::check(command_capacity > 0 && event_capacity > 0, "node queue capacity must be at least 1");
  auto [command_tx, command_rx] = base::rt::channel<C>(command_capacity);
  auto [event_tx, event_rx] = base::rt::channel<E>(event_capacity);
  auto task = runtime.spawn(body(std::move(command_rx), std::move(event_tx)));
  return NodeHandle<C, E>(std::move(command_tx), std::move(event_rx), std::move(task));
}

}  // namespace kivo_voice_pipeline::node

namespace kivo_voice_pipeline {
using node::NodeHandle;
using node::spawn_node_with_capacity;
}  // namespace kivo_voice_pipeline
