// The dictation-with-polish pipeline: the recognition node plus a polish node that
// rewrites the committed transcript; the turn ends when the polish finishes or fails.
#pragma once

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/runtime.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_pipeline/adapters/kivo_polish.h"
#include "kivo_voice_pipeline/asr_node.h"
#include "kivo_voice_pipeline/runner.h"

namespace kivo_voice_pipeline::pipelines {

// Index 0: a recognition node event (Asr); index 1: a polish node event (Llm).
using PolishPipelineNodeEvent = std::variant<asr_node::AsrNodeEvent, adapters::kivo_polish::LlmNodeEvent>;

// The polish turn state machine; owned by its runner task.
class PolishPipelineLoop {
 public:
  using NodeEvent = PolishPipelineNodeEvent;

  PolishPipelineLoop(base::rt::Runtime& runtime, PipelineTurnSettings settings, asr_node::AsrNodeHandle asr,
                     adapters::kivo_polish::PolishNodeHandle polish)
      : runtime_(&runtime), settings_(settings), asr_(std::move(asr)), polish_(std::move(polish)) {}

  // A forwarder per node whose receiver is still there, wrapping as Asr or Llm.
  void attach_node_events(base::rt::Sender<NodeEvent> sink);
  [[nodiscard]] boost::asio::awaitable<runner::StepResult> handle(BasePipeline& base, PipelineCommand command);
  [[nodiscard]] boost::asio::awaitable<runner::StepResult> on_node_event(BasePipeline& base, NodeEvent event);

 private:
  [[nodiscard]] boost::asio::awaitable<runner::StepResult> on_asr_event(BasePipeline& base,
                                                                        asr_node::AsrNodeEvent event);
  [[nodiscard]] runner::StepResult handle_llm_event(BasePipeline& base, adapters::kivo_polish::LlmNodeEvent event);
  void reset_polish() {
    first_delta_pending_ = true;
    polish_text_.clear();
  }

  base::rt::Runtime* runtime_;
  PipelineTurnSettings settings_;
  std::string polish_text_;
  asr_node::AsrNodeHandle asr_;
  adapters::kivo_polish::PolishNodeHandle polish_;
  bool first_audio_seen_ = false;
  bool first_partial_seen_ = false;
  bool commit_pending_ = false;
  bool first_delta_pending_ = true;
};

struct DictationPolishPipeline {
  // Recognition adapter (300 ms first-final commit) and node, the polish node with
  // its chat client, and the runner.
  [[nodiscard]] static PipelineHandle spawn_configured(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                       const kivo_voice_engine::AsrConfig& config,
                                                       adapters::kivo_polish::PolishNodeSetup polish);
  [[nodiscard]] static PipelineHandle spawn_with_nodes(base::rt::Runtime& runtime, PipelineTurnSettings settings,
                                                       asr_node::AsrNodeHandle asr,
                                                       adapters::kivo_polish::PolishNodeHandle polish);
};

}  // namespace kivo_voice_pipeline::pipelines
