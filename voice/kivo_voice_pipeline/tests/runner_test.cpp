// The runner's life: errors as events, the ways it ends, turn ids and timings.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "test_support.h"

namespace kivo_voice_pipeline::runner {
namespace {

using namespace test_support;  // NOLINT
using Events = std::vector<PipelineEvent>;

PipelineHandle dictation(ManualRuntime& m, std::shared_ptr<ScriptedAdapter::Shared> shared = nullptr) {
  if (!shared) shared = std::make_shared<ScriptedAdapter::Shared>();
  return pipelines::DictationPipeline::spawn_with_node(
      m.rt, {}, asr_node::spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(std::move(shared))));
}

TEST(PipelineRunner, ErrorsBecomeEventsAndShutdownEndsIt) {
  ManualRuntime m;
  auto p = dictation(m);
  ASSERT_TRUE(p.blocking_send(command::Commit{}).has_value());
  EXPECT_EQ(take_events(p, 1),
            (Events{event::Error{"invalid pipeline state: no active dictation pipeline turn", std::nullopt}}));
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(p.blocking_send(command::StopPlayback{}).has_value());
  EXPECT_EQ(take_events(p, 3), (Events{event::StateChanged{PipelineState::Listening}, event::TurnStarted{"turn-1"},
                                       event::Error{"unsupported command for pipeline: dictation pipeline", "turn-1"}}));
  auto clone = p.commands();  // a sender left over does not keep it alive past Shutdown
  ASSERT_TRUE(p.blocking_send(command::Shutdown{}).has_value());
  Events rest;
  while (auto e = p.blocking_next_event()) rest.push_back(std::move(*e));
  EXPECT_EQ(rest, (Events{event::StateChanged{PipelineState::Finished}}));
  EXPECT_TRUE(p.blocking_join().has_value());
  EXPECT_TRUE(p.blocking_join().has_value());  // already joined
  EXPECT_EQ(p.blocking_send(command::StartTurn{}).error().display(), "pipeline command channel closed");
}

TEST(PipelineRunner, ClosingTheLastSenderEndsItSilently) {
  ManualRuntime m;
  auto p = dictation(m);
  p.close_commands();
  EXPECT_FALSE(p.blocking_next_event().has_value());
  EXPECT_TRUE(p.blocking_join().has_value());
}

TEST(PipelineRunner, TurnIdsCountUpAndTimingsCountFromPipelineStart) {
  ManualRuntime m;
  auto p = dictation(m);
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(p.blocking_send(command::Audio{AudioFrame{}}).has_value());
  auto first = take_events(p, 3);
  m.clock->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(p.blocking_send(command::Audio{AudioFrame{}}).has_value());
  auto second = take_events(p, 3);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(std::get<event::TurnStarted>(second[1]).turn_id, "turn-2");
  EXPECT_EQ(std::get<event::TurnTiming>(first[2]).elapsed_ms, 0u);
  EXPECT_EQ(std::get<event::TurnTiming>(second[2]), (event::TurnTiming{"turn-2", TurnStage::FirstInputAudio, 1500}));
}

TEST(PipelineRunner, ALostEventReceiverEndsItAtTheNextEmission) {
  ManualRuntime m;
  auto [event_tx, event_rx] = base::rt::channel<PipelineEvent>(1);
  {
    auto drop = std::move(event_rx);
  }
  auto published = m.rt.block_on(emit_result(event_tx, std::nullopt, EventList{event::TurnStarted{"turn-1"}}));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().display(), "pipeline event channel closed");

  // Through the handle: with the events dropped, the runner ends at its first emission.
  auto p = dictation(m);
  auto commands = p.commands();
  {
    auto gone = std::move(p);
  }
  EXPECT_TRUE(commands.blocking_send(command::StartTurn{}).has_value());
  EXPECT_TRUE(spin_until([&] { return commands.is_closed(); }));
}

}  // namespace
}  // namespace kivo_voice_pipeline::runner
