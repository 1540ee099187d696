// The node machinery and the recognition node.
#include "kivo_voice_pipeline/asr_node.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kivo_voice_pipeline::asr_node {
namespace {

using namespace test_support;  // NOLINT
namespace ae = adapters::asr_adapter_event;
namespace nc = asr_node_command;
namespace ne = asr_node_event;
using Events = std::vector<AsrNodeEvent>;

Events drain(base::rt::Receiver<AsrNodeEvent>& rx) {
  Events out;
  while (auto e = rx.blocking_recv()) out.push_back(std::move(*e));
  return out;
}

TEST(AsrNode, StampsResultsWithTheCommandsTurnAndEndsWithClosed) {
  ManualRuntime m;
  auto shared = std::make_shared<ScriptedAdapter::Shared>();
  shared->audio_results.push_back({});  // no results: no event
  shared->audio_results.push_back({ae::Partial{"a b"}, ae::Final{"a b"}});
  shared->commit_results.push_back("");
  auto node = spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(shared));
  auto [sink_tx, sink_rx] = base::rt::channel<AsrNodeEvent>(256);
  node.forward_events(m.rt, sink_tx, [](AsrNodeEvent e) { return e; });
  node.forward_events(m.rt, sink_tx, [](AsrNodeEvent e) { return e; });  // already taken: no second forwarder
  {
    auto drop = std::move(sink_tx);
  }
  for (AsrNodeCommand c : {AsrNodeCommand(nc::StartTurn{"turn-1"}), AsrNodeCommand(nc::Audio{{}, "turn-1"}),
                           AsrNodeCommand(nc::Audio{{}, "turn-7"}), AsrNodeCommand(nc::Commit{"turn-7"}),
                           AsrNodeCommand(nc::UpdateContext{AsrContext{}}), AsrNodeCommand(nc::Cancel{"turn-7"}),
                           AsrNodeCommand(nc::Shutdown{}), AsrNodeCommand(nc::StartTurn{"after"})}) {
    (void)m.rt.block_on(node.send(std::move(c)));
  }
  EXPECT_EQ(drain(sink_rx), (Events{ne::Partial{"turn-7", "a b"}, ne::SegmentFinal{"turn-7", "a b"},
                                    ne::TurnFinal{"turn-7", ""}, ne::Cancelled{"turn-7"}, ne::Closed{}}));
  EXPECT_EQ(shared->snapshot(), (std::vector<std::string>{"start_turn", "audio", "audio", "commit", "update_context",
                                                          "cancel", "cancel"}));
  auto task = node.take_task();
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->blocking_join().has_value());
  auto late = m.rt.block_on(node.send(nc::StartTurn{"late"}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "pipeline command channel closed");
}

TEST(AsrNode, ADroppedHandleLetsTheNodeFinishItsQueue) {
  ManualRuntime m;
  auto shared = std::make_shared<ScriptedAdapter::Shared>();
  shared->commit_results.push_back("kept");
  std::optional<base::rt::JoinHandle<void>> task;
  base::rt::Receiver<AsrNodeEvent> events = base::rt::channel<AsrNodeEvent>(1).second;
  {
    auto node = spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(shared));
    auto [sink_tx, sink_rx] = base::rt::channel<AsrNodeEvent>(256);
    events = std::move(sink_rx);
    node.forward_events(m.rt, std::move(sink_tx), [](AsrNodeEvent e) { return e; });
    for (AsrNodeCommand c : {AsrNodeCommand(nc::StartTurn{"t"}), AsrNodeCommand(nc::Commit{"t"})}) {
      (void)m.rt.block_on(node.send(std::move(c)));
    }
    task = node.take_task();
  }
  EXPECT_EQ(drain(events), (Events{ne::TurnFinal{"t", "kept"}}));
  EXPECT_TRUE(task->blocking_join().has_value());
}

}  // namespace
}  // namespace kivo_voice_pipeline::asr_node
