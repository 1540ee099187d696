// The dictation pipeline: one recognition node; a turn ends when the recognition
// result of a committed turn arrives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/runtime/runtime.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_pipeline/asr_node.h"
#include "kivo_voice_pipeline/runner.h"

namespace kivo_voice_pipeline::pipelines {

// The recognition context a node receives for UpdateContext: the given context (or an
// empty one) with the command's hotwords when the context has none.
[[nodiscard]] AsrContext merge_context(command::UpdateContext update);

// The dictation turn state machine; owned by its runner task.
class DictationPipelineLoop {
 public:
  using NodeEvent = asr_node::AsrNodeEvent;

  DictationPipelineLoop(base::rt::Runtime& runtime, PipelineTurnSettings settings, asr_node::AsrNodeHandle node)
      : runtime_(&runtime), settings_(settings), node_(std::move(node)) {}

  // Forwards the recognition node's events unchanged.
  void attach_node_events(base::rt::Sender<NodeEvent> sink);
  [[nodiscard]] boost::asio::awaitable<runner::StepResult> handle(BasePipeline& base, PipelineCommand command);
  [[nodiscard]] boost::asio::awaitable<runner::StepResult> on_node_event(BasePipeline& base, NodeEvent event);

 private:
  base::rt::Runtime* runtime_;
  PipelineTurnSettings settings_;
  asr_node::AsrNodeHandle node_;
  bool first_audio_seen_ = false;
  bool first_partial_seen_ = false;
  bool commit_pending_ = false;
};

struct DictationPipeline {
  // A recognition engine for `config` behind an adapter (commit waits at most 300 ms
  // for the first final), its node (64 commands, 256 events) and the runner.
  [[nodiscard]] static PipelineHandle spawn_configured(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                       const kivo_voice_engine::AsrConfig& config);
  // The runner over a given recognition node.
  [[nodiscard]] static PipelineHandle spawn_with_node(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                      asr_node::AsrNodeHandle node);
};

}  // namespace kivo_voice_pipeline::pipelines
