// Whole turns of the dictation and dictation-with-polish pipelines.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_voice_engine/testing/scripted_provider.h"
#include "kivo_voice_pipeline/adapters/engine_asr.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "kivo_voice_pipeline/pipelines/polish.h"
#include "test_support.h"

namespace kivo_voice_pipeline::pipelines {
namespace {

using namespace test_support;  // NOLINT
namespace ae = adapters::asr_adapter_event;
namespace nc = asr_node::asr_node_command;
namespace ne = asr_node::asr_node_event;
namespace pc = adapters::kivo_polish::llm_node_command;
namespace pe = adapters::kivo_polish::llm_node_event;
using adapters::kivo_polish::LlmNodeCommand;
using adapters::kivo_polish::LlmNodeEvent;
using Events = std::vector<PipelineEvent>;
using AsrManual = ManualNode<asr_node::AsrNodeCommand, asr_node::AsrNodeEvent>;
using LlmManual = ManualNode<LlmNodeCommand, LlmNodeEvent>;

AudioFrame frame() { return AudioFrame{"local", std::vector<float>(160, 0.1f), 16000, 1}; }

std::shared_ptr<ScriptedAdapter::Shared> hello_script() {
  auto shared = std::make_shared<ScriptedAdapter::Shared>();
  shared->audio_results.push_back({ae::Partial{"he"}});
  shared->audio_results.push_back({ae::Partial{"hello"}, ae::Final{"hello"}});
  shared->commit_results.push_back("hello world");
  return shared;
}

void send_turn(PipelineHandle& p) {
  for (PipelineCommand c : {PipelineCommand(command::StartTurn{}), PipelineCommand(command::Audio{frame()}),
                            PipelineCommand(command::Audio{frame()}), PipelineCommand(command::Commit{})}) {
    ASSERT_TRUE(p.blocking_send(std::move(c)).has_value());
  }
}

Events recognition_part() {
  return {event::StateChanged{PipelineState::Listening},
          event::TurnStarted{"turn-1"},
          timing("turn-1", TurnStage::FirstInputAudio),
          timing("turn-1", TurnStage::FirstAsrPartial),
          event::AsrPartial{"turn-1", "he"},
          event::AsrPartial{"turn-1", "hello"},
          event::AsrSegmentFinal{"turn-1", "hello"},
          timing("turn-1", TurnStage::AsrFinal),
          event::AsrTurnFinal{"turn-1", "hello world"}};
}

// The node has the commit once the pipeline handled it; node events injected after
// that are handled after the commit step.
void wait_for_commit(base::rt::Receiver<asr_node::AsrNodeCommand>& seen) {
  while (auto c = seen.blocking_recv()) {
    if (std::holds_alternative<nc::Commit>(*c)) return;
  }
  ADD_FAILURE() << "the node never saw the commit";
}

polish_prompt::PolishPromptBuilder builder() {
  return {{{"system", "Rewrite the dictation."}, {"user", "Target: {{ language }}\nText: {{dictation_text}}"}}};
}

TEST(DictationPipeline, NormalTurnSequence) {
  ManualRuntime m;
  auto p = DictationPipeline::spawn_with_node(m.rt, {}, asr_node::spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(hello_script())));
  send_turn(p);
  Events expected = recognition_part();
  for (PipelineEvent e : {PipelineEvent(timing("turn-1", TurnStage::Completed)),
                          PipelineEvent(event::TurnEnded{"turn-1", TurnOutcome::Transcribed}),
                          PipelineEvent(event::StateChanged{PipelineState::Finished})}) {
    expected.push_back(e);
  }
  EXPECT_EQ(without_times(take_events(p, expected.size())), expected);
  ASSERT_TRUE(p.blocking_send(command::Shutdown{}).has_value());
  EXPECT_EQ(without_times(take_events(p, 10)), (Events{event::StateChanged{PipelineState::Finished}}));
  EXPECT_TRUE(p.blocking_join().has_value());
}

TEST(PolishPipeline, NormalTurnSequenceWithAScriptedChatClient) {
  ManualRuntime m;
  ScriptedChat chat;
  chat.reply({chat::llm_event::TextDelta{"Hello,"}, chat::llm_event::ToolCall{"call-1", "x", "{}"},
              chat::llm_event::TextDelta{" world."}, chat::llm_event::Done{}});
  adapters::kivo_polish::PolishNodeSetup setup{{}, builder(), polish_prompt::PolishPromptVariables{}.insert("language", "en"),
                                               chat.spawner()};
  auto p = DictationPolishPipeline::spawn_with_nodes(
      m.rt, {}, asr_node::spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(hello_script())),
      adapters::kivo_polish::spawn_polish_node(m.rt, std::move(setup)));
  send_turn(p);
  Events expected = recognition_part();
  for (PipelineEvent e : {PipelineEvent(event::StateChanged{PipelineState::Processing}),
                          PipelineEvent(timing("turn-1", TurnStage::FirstPolishDelta)),
                          PipelineEvent(event::PolishDelta{"turn-1", "Hello,"}),
                          PipelineEvent(event::PolishDelta{"turn-1", " world."}),
                          PipelineEvent(event::PolishDone{"turn-1", "Hello, world."}),
                          PipelineEvent(timing("turn-1", TurnStage::Completed)),
                          PipelineEvent(event::TurnEnded{"turn-1", TurnOutcome::Completed})}) {
    expected.push_back(e);
  }
  EXPECT_EQ(without_times(take_events(p, expected.size())), expected);
  // The chat client records the Generate after answering it: it may not have yet.
  ASSERT_TRUE(spin_until([&] { return !chat.commands().empty(); }));
  const auto commands = chat.commands();
  const auto& generate = std::get<chat::llm_command::Generate>(commands[0]);
  ASSERT_EQ(generate.messages.size(), 2u);
  EXPECT_EQ(generate.messages[1].role, "user");
  EXPECT_EQ(generate.messages[1].content, "Target: en\nText: hello world");
}

// The turn filter drops what the nodes still report for a replaced turn.
TEST(DictationPipeline, StaleTurnEventsAreDropped) {
  ManualRuntime m;
  auto node = AsrManual::start(m.rt);
  auto seen = std::move(node.seen);
  auto inject = std::move(node.inject);
  auto p = DictationPipeline::spawn_with_node(m.rt, {}, std::move(node.handle));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  EXPECT_EQ(without_times(take_events(p, 4)),
            (Events{event::StateChanged{PipelineState::Listening}, event::TurnStarted{"turn-1"},
                    event::StateChanged{PipelineState::Listening}, event::TurnStarted{"turn-2"}}));
  ASSERT_TRUE(inject.blocking_send(ne::Partial{"turn-1", "old"}).has_value());
  ASSERT_TRUE(inject.blocking_send(ne::TurnFinal{"turn-1", "old"}).has_value());
  ASSERT_TRUE(inject.blocking_send(ne::Partial{"turn-2", "new"}).has_value());
  ASSERT_TRUE(inject.blocking_send(ne::Partial{"turn-2", "newer"}).has_value());
  // A final without a commit is reported but does not end the turn.
  ASSERT_TRUE(inject.blocking_send(ne::TurnFinal{"turn-2", "newer"}).has_value());
  EXPECT_EQ(without_times(take_events(p, 5)),
            (Events{timing("turn-2", TurnStage::FirstAsrPartial), event::AsrPartial{"turn-2", "new"},
                    event::AsrPartial{"turn-2", "newer"}, timing("turn-2", TurnStage::AsrFinal),
                    event::AsrTurnFinal{"turn-2", "newer"}}));
  ASSERT_TRUE(p.blocking_send(command::Commit{}).has_value());
  wait_for_commit(seen);
  ASSERT_TRUE(inject.blocking_send(ne::TurnFinal{"turn-2", "done"}).has_value());
  EXPECT_EQ(without_times(take_events(p, 5)),
            (Events{timing("turn-2", TurnStage::AsrFinal), event::AsrTurnFinal{"turn-2", "done"},
                    timing("turn-2", TurnStage::Completed), event::TurnEnded{"turn-2", TurnOutcome::Transcribed},
                    event::StateChanged{PipelineState::Finished}}));
}

TEST(PolishPipeline, OnlyACommittedFinalIsPolishedExactlyAsReceived) {
  ManualRuntime m;
  auto asr = AsrManual::start(m.rt);
  auto llm = LlmManual::start(m.rt);
  auto asr_inject = std::move(asr.inject);
  auto llm_inject = std::move(llm.inject);
  auto llm_seen = std::move(llm.seen);
  auto p = DictationPolishPipeline::spawn_with_nodes(m.rt, {}, std::move(asr.handle), std::move(llm.handle));
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  EXPECT_EQ(take_events(p, 2).size(), 2u);
  ASSERT_TRUE(asr_inject.blocking_send(ne::TurnFinal{"turn-1", "early"}).has_value());  // no commit: dropped
  ASSERT_TRUE(asr_inject.blocking_send(ne::Partial{"turn-1", "marker"}).has_value());
  EXPECT_EQ(without_times(take_events(p, 2)),
            (Events{timing("turn-1", TurnStage::FirstAsrPartial), event::AsrPartial{"turn-1", "marker"}}));
  ASSERT_TRUE(p.blocking_send(command::Commit{}).has_value());
  wait_for_commit(asr.seen);
  ASSERT_TRUE(asr_inject.blocking_send(ne::TurnFinal{"turn-1", ""}).has_value());
  EXPECT_EQ(without_times(take_events(p, 3)),
            (Events{timing("turn-1", TurnStage::AsrFinal), event::AsrTurnFinal{"turn-1", ""},
                    event::StateChanged{PipelineState::Processing}}));
  auto request = llm_seen.blocking_recv();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(*request, LlmNodeCommand(pc::Request{"turn-1", ""}));
  EXPECT_FALSE(llm_seen.try_recv().has_value());

  ASSERT_TRUE(llm_inject.blocking_send(pe::Failed{"turn-1", "model unavailable"}).has_value());
  EXPECT_EQ(take_events(p, 2), (Events{event::Error{"model unavailable", "turn-1"},
                                       event::TurnEnded{"turn-1", TurnOutcome::Failed}}));
  ASSERT_TRUE(llm_inject.blocking_send(pe::Delta{"turn-1", "late"}).has_value());  // no turn: dropped
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());  // still usable
  EXPECT_EQ(take_events(p, 2), (Events{event::StateChanged{PipelineState::Listening}, event::TurnStarted{"turn-2"}}));
}

// A cancel while the polish turn runs ends the turn once, even though the polish node
// and the chat client report the cancellation too.
TEST(PolishPipeline, CancelDuringPolishGivesExactlyOneCancelled) {
  ManualRuntime m;
  ScriptedChat chat;
  chat.hold();
  adapters::kivo_polish::PolishNodeSetup setup{{}, builder(), {}, chat.spawner()};
  auto p = DictationPolishPipeline::spawn_with_nodes(
      m.rt, {}, asr_node::spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(hello_script())),
      adapters::kivo_polish::spawn_polish_node(m.rt, std::move(setup)));
  send_turn(p);
  const auto first = take_events(p, recognition_part().size() + 1);  // up to StateChanged(Processing)
  ASSERT_EQ(first.back(), PipelineEvent(event::StateChanged{PipelineState::Processing}));
  ASSERT_TRUE(p.blocking_send(command::Cancel{0}).has_value());
  EXPECT_EQ(without_times(take_events(p, 2)),
            (Events{timing("turn-1", TurnStage::Cancelled), event::TurnEnded{"turn-1", TurnOutcome::Cancelled}}));
  ASSERT_TRUE(spin_until([&] { return chat.commands().size() >= 2; }));
  ASSERT_TRUE(p.blocking_send(command::Shutdown{}).has_value());
  Events rest;
  while (auto e = p.blocking_next_event()) rest.push_back(std::move(*e));
  EXPECT_EQ(rest, (Events{event::StateChanged{PipelineState::Finished}}));
  EXPECT_TRUE(p.blocking_join().has_value());
}

TEST(Pipelines, CommandRefusals) {
  ManualRuntime m;
  auto d = DictationPipeline::spawn_with_node(m.rt, {}, asr_node::spawn_asr_node(m.rt, std::make_unique<ScriptedAdapter>(hello_script())));
  auto polish_asr = AsrManual::start(m.rt);
  auto polish_llm = LlmManual::start(m.rt);
  auto p = DictationPolishPipeline::spawn_with_nodes(m.rt, {}, std::move(polish_asr.handle), std::move(polish_llm.handle));
  struct Case {
    PipelineCommand command;
    std::string dictation;
    std::string polish;
  };
  const Case cases[] = {
      {command::Configure{pipeline_config::Polish{}}, "unsupported command for pipeline: dictation pipeline config kind",
       ""},
      {command::Configure{pipeline_config::Dictation{}}, "",
       "unsupported command for pipeline: polish pipeline config kind"},
      {command::StopPlayback{}, "unsupported command for pipeline: dictation pipeline",
       "unsupported command for pipeline: polish pipeline"},
      {command::Cancel{0}, "invalid pipeline state: no active dictation pipeline turn",
       "invalid pipeline state: no active polish pipeline turn"},
      {command::Audio{frame()}, "invalid pipeline state: no active dictation pipeline turn",
       "invalid pipeline state: no active polish pipeline turn"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.blocking_send(c.command).has_value());
    ASSERT_TRUE(p.blocking_send(c.command).has_value());
  }
  // Accepted commands emit nothing, so each refusal is the next event.
  for (auto* pipeline : {&d, &p}) {
    for (const auto& c : cases) {
      const std::string& text = pipeline == &d ? c.dictation : c.polish;
      if (text.empty()) continue;
      SCOPED_TRACE(text);
      EXPECT_EQ(take_events(*pipeline, 1), (Events{event::Error{text, std::nullopt}}));
    }
  }
}

TEST(Pipelines, UpdateContextMergesHotwordsIntoTheContext) {
  AsrHotwords words{{{"murmex", 1, 2, std::nullopt}}, 0, 0};
  AsrHotwords other{{{"kivo", 0, 0, std::nullopt}}, 0, 0};
  EXPECT_EQ(merge_context(command::UpdateContext{words, std::nullopt}), (AsrContext{{}, words}));
  EXPECT_EQ(merge_context(command::UpdateContext{words, AsrContext{{{"surface", "x"}}, std::nullopt}}),
            (AsrContext{{{"surface", "x"}}, words}));
  EXPECT_EQ(merge_context(command::UpdateContext{words, AsrContext{{}, other}}), (AsrContext{{}, other}));
}

// Through node, adapter, engine and a scripted provider. The clock never moves, so the
// final arrives inside the commit's 300 ms window.
TEST(DictationPipeline, EngineFinalAndProviderErrorThroughTheWholePath) {
  namespace pv = kivo_voice_provider;
  ManualRuntime m;
  const auto t0 = m.clock->now();
  kivo_voice_engine::testing::ProviderScript script;
  script.on_end = {pv::types::Final{"hello"}, pv::types::Final{"world"}};
  auto provider = std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(script);
  auto adapter = adapters::EngineAsrAdapter::spawn_with_provider(m.rt, provider, adapters::engine_asr::CommitMode::Answer);
  auto p = DictationPipeline::spawn_with_node(m.rt, {}, asr_node::spawn_asr_node(m.rt, std::move(adapter)));
  ASSERT_TRUE(p.blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(p.blocking_send(command::Audio{frame()}).has_value());
  ASSERT_TRUE(p.blocking_send(command::Commit{}).has_value());
  std::optional<std::string> final_text;
  while (auto e = p.blocking_next_event()) {
    if (auto* f = std::get_if<event::AsrTurnFinal>(&*e)) final_text = f->text;
    if (std::holds_alternative<event::TurnEnded>(*e)) break;
  }
  // The commit returns on the first final; the second segment may or may not be in.
  ASSERT_TRUE(final_text.has_value());
  EXPECT_TRUE(*final_text == "hello" || *final_text == "hello world") << *final_text;
  EXPECT_EQ(provider->chunks().at(0).size(), 1u);

  script.on_end.clear();
  script.fail_on_open = pv::ProviderError::connection("refused");
  auto failing = std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(script);
  auto failing_adapter =
      adapters::EngineAsrAdapter::spawn_with_provider(m.rt, failing, adapters::engine_asr::CommitMode::Answer);
  auto q = DictationPipeline::spawn_with_node(m.rt, {}, asr_node::spawn_asr_node(m.rt, std::move(failing_adapter)));
  ASSERT_TRUE(q.blocking_send(command::StartTurn{}).has_value());
  ASSERT_TRUE(q.blocking_send(command::Audio{frame()}).has_value());
  ASSERT_TRUE(q.blocking_send(command::Commit{}).has_value());
  std::optional<std::string> error_text;
  while (auto e = q.blocking_next_event()) {
    if (auto* f = std::get_if<event::AsrTurnFinal>(&*e)) error_text = f->text;
    if (std::holds_alternative<event::TurnEnded>(*e)) break;
  }
  EXPECT_EQ(error_text, "ASR error: connection error: refused");
  EXPECT_EQ(m.clock->now(), t0);  // no time had to pass
}

}  // namespace
}  // namespace kivo_voice_pipeline::pipelines
