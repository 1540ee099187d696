// The recognition node: a node task that feeds a recognition adapter and stamps its
// results with the turn id of the command that produced them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/adapters/asr.h"
#include "kivo_voice_pipeline/node.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::asr_node {

namespace asr_node_command {
struct StartTurn {
  std::string turn_id;
  friend bool operator==(const StartTurn&, const StartTurn&) = default;
};
struct Audio {
  AudioFrame frame;
  std::string turn_id;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Commit {
  std::string turn_id;
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct UpdateContext {
  AsrContext context;
  friend bool operator==(const UpdateContext&, const UpdateContext&) = default;
};
struct UpdateHotwords {
  std::optional<AsrHotwords> hotwords;
  friend bool operator==(const UpdateHotwords&, const UpdateHotwords&) = default;
};
struct Cancel {
  std::string turn_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Shutdown {
  friend bool operator==(Shutdown, Shutdown) = default;
};
}  // namespace asr_node_command

using AsrNodeCommand =
    std::variant<asr_node_command::StartTurn, asr_node_command::Audio, asr_node_command::Commit,
                 asr_node_command::UpdateContext, asr_node_command::UpdateHotwords, asr_node_command::Cancel,
                 asr_node_command::Shutdown>;

namespace asr_node_event {
struct Partial {
  std::string turn_id;
  std::string text;
  friend bool operator==(const Partial&, const Partial&) = default;
};
struct SegmentFinal {
  std::string turn_id;
  std::string text;
  friend bool operator==(const SegmentFinal&, const SegmentFinal&) = default;
};
struct TurnFinal {
  std::string turn_id;
  std::string text;
  friend bool operator==(const TurnFinal&, const TurnFinal&) = default;
};
struct Cancelled {
  std::string turn_id;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
}  // namespace asr_node_event

using AsrNodeEvent = std::variant<asr_node_event::Partial, asr_node_event::SegmentFinal, asr_node_event::TurnFinal,
                                  asr_node_event::Cancelled, asr_node_event::Closed>;

using AsrNodeHandle = NodeHandle<AsrNodeCommand, AsrNodeEvent>;

// The node's task body: commands in order, one at a time, until the queue is closed
// and drained, a Shutdown, or a lost event receiver. Owns the adapter.
[[nodiscard]] boost::asio::awaitable<void> run_asr_node(std::unique_ptr<adapters::AsrAdapter> adapter,
                                                        base::rt::Receiver<AsrNodeCommand> commands,
                                                        base::rt::Sender<AsrNodeEvent> events);

// Starts the recognition node over `adapter` with 64 commands and 256 events.
[[nodiscard]] AsrNodeHandle spawn_asr_node(base::rt::Runtime& runtime, std::unique_ptr<adapters::AsrAdapter> adapter);

}  // namespace kivo_voice_pipeline::asr_node
