// Pipeline events into the session manager: a real dictation pipeline and a real polish
// pipeline (scripted provider and chat client) drained into handle_pipeline_event, and
// scripted event sequences with the session fields, notifications, window events,
// latency marks and polish rows they leave, in order.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include "app_lib/voice_session/pipeline_events.h"
#include "kivo_voice_engine/testing/scripted_provider.h"
#include "kivo_voice_pipeline/adapters/engine_asr.h"
#include "kivo_voice_pipeline/adapters/kivo_polish.h"
#include "kivo_voice_pipeline/asr_node.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "kivo_voice_pipeline/pipelines/polish.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {
namespace {

namespace kp = kivo_voice_pipeline;
namespace pv = kivo_voice_provider;
namespace ev = kivo_voice_pipeline::event;

boost::asio::awaitable<void> serve_chat(std::vector<kp::chat::LlmEvent> reply,
                                        base::rt::Receiver<kp::chat::LlmCommand> commands,
                                        base::rt::UnboundedSender<kp::chat::LlmEvent> events) {
  while (auto command = co_await commands.recv()) {
    if (std::holds_alternative<kp::chat::llm_command::Generate>(*command)) {
      for (const auto& e : reply) (void)events.send(e);
    } else if (std::holds_alternative<kp::chat::llm_command::Cancel>(*command)) {
      (void)events.send(kp::chat::llm_event::Cancelled{});
    } else if (std::holds_alternative<kp::chat::llm_command::Shutdown>(*command)) {
      co_return;
    }
  }
}

// A chat client that answers every Generate with the scripted events.
kp::chat::ChatClientSpawner scripted_chat(std::vector<kp::chat::LlmEvent> reply) {
  return [reply](base::rt::Runtime& rt, const kp::chat::LlmConfig&, base::rt::Receiver<kp::chat::LlmCommand> commands,
                 base::rt::UnboundedSender<kp::chat::LlmEvent> events) {
    return rt.spawn(serve_chat(reply, std::move(commands), std::move(events)));
  };
}

// "{g}" stands for the session's surface generation in wire form.
std::vector<std::string> with_generation(std::vector<std::string> lines, const std::string& g) {
  for (auto& line : lines) {
    for (auto at = line.find("{g}"); at != std::string::npos; at = line.find("{g}")) line.replace(at, 3, g);
  }
  return lines;
}

struct SessionFields {
  std::optional<std::string> latest_partial, provider_segment_final, asr_turn_final, final_text;
  friend bool operator==(const SessionFields&, const SessionFields&) = default;
};

struct Sequence {
  const char* name;
  bool polish = false;
  std::vector<kp::PipelineEvent> events = {};
  std::optional<SessionFields> session = {};  // none: the session was removed
  std::vector<std::string> notifications = {};
  std::vector<std::string> windows = {};
  std::vector<std::string> stages = {};
  std::vector<std::string> polish_rows = {};
  std::vector<std::size_t> commands = {};  // pipeline commands the session's queue received
  std::vector<std::string> staged = {};    // the result deliveries' calls
  enum class Stale { No, Session, Surface } stale = Stale::No;
};

const std::string kListening = R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"listening","grace_ms":0})";
const std::string kStarted =
    R"(c-1 voice.started {"mode":"voice","activation":"ptt","source_window":"floater","surface_generation":"{g}","audio_source":"local","audio_format":"pcm_f32le","sample_rate":16000,"channels":1})";
const std::string kStartedWindow =
    R"(voice-input-started {"surfaceGeneration":"{g}","mode":"voice","activation":"ptt","sourceWindow":"floater"})";
const std::string kCompleted = R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"completed","grace_ms":0})";
const std::string kProcessing = R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"processing","grace_ms":0})";

std::vector<Sequence> sequences() {
  using Outcome = kp::TurnOutcome;
  return {
      {.name = "empty turn",
       .events = {ev::TurnStarted{"turn-1"}, ev::TurnEnded{"turn-1", Outcome::Transcribed}},
       .session = SessionFields{std::nullopt, std::nullopt, "", ""},
       .notifications = {kListening, kStarted, kCompleted},
       .windows = {kStartedWindow},
       .stages = {"voice_start_requested"}},
      {.name = "diagnostic only",
       .events = {ev::TurnStarted{"turn-1"}, ev::AsrTurnFinal{"turn-1", "ASR engine error: model unavailable"}},
       .session = std::nullopt,
       .notifications = {kListening, kStarted,
                         R"(c-1 voice.error {"message":"ASR engine error: model unavailable","source_window":"floater","surface_generation":"{g}"})"},
       .windows = {kStartedWindow,
                   R"(voice-input-error {"surfaceGeneration":"{g}","message":"ASR engine error: model unavailable","sourceWindow":"floater"})"},
       .stages = {"voice_start_requested", R"(asr_turn_final {"textChars":35})",
                  R"(voice_error {"message":"ASR engine error: model unavailable"})"},
       .commands = {6}},
      {.name = "partials then an error at the end of the turn",
       .events = {ev::TurnStarted{"turn-1"}, ev::AsrPartial{"turn-1", "ship"}, ev::AsrSegmentFinal{"turn-1", "ship it"},
                  ev::AsrPartial{"turn-1", "ship it now"}, ev::AsrTurnFinal{"turn-1", "ASR error: connection reset"}},
       .session = std::nullopt,
       .notifications = {kListening, kStarted,
                         R"(c-1 voice.partial {"text":"ship","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.asr_final {"text":"ship it","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.partial {"text":"ship it now","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.error {"message":"ASR error: connection reset","source_window":"floater","surface_generation":"{g}"})"},
       .windows = {kStartedWindow,
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it now","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-error {"surfaceGeneration":"{g}","message":"ASR error: connection reset","sourceWindow":"floater"})"},
       .stages = {"voice_start_requested", R"(first_asr_partial {"textChars":4})",
                  R"(provider_segment_final {"textChars":7})", R"(asr_turn_final {"textChars":27})",
                  R"(voice_error {"message":"ASR error: connection reset"})"},
       .commands = {6}},  // a client's session: nothing staged on the user's floater
      {.name = "words then diagnostic",
       .events = {ev::TurnStarted{"turn-1"}, ev::TurnTiming{"turn-1", kp::TurnStage::FirstInputAudio, 5},
                  ev::AsrPartial{"turn-1", "ship"}, ev::AsrPartial{"turn-1", " "},
                  ev::AsrSegmentFinal{"turn-1", "ship it"},
                  ev::AsrTurnFinal{"turn-1", "ship it ASR error: Timeout waiting next packet"},
                  ev::TurnEnded{"turn-1", Outcome::Transcribed}},
       .session = SessionFields{"ship", "ship it", "ship it", "ship it"},
       .notifications = {kListening, kStarted,
                         R"(c-1 voice.partial {"text":"ship","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.partial {"text":" ","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.asr_final {"text":"ship it","source_window":"floater","surface_generation":"{g}"})",
                         R"(c-1 voice.partial {"text":"ship it","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         kProcessing, kCompleted},
       .windows = {kStartedWindow,
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":" ","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it","sourceWindow":"floater","streamKind":"asr"})",
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it","sourceWindow":"floater","streamKind":"asr"})"},
       .stages = {"voice_start_requested", "first_input_audio", R"(first_asr_partial {"textChars":4})",
                  R"(provider_segment_final {"textChars":7})", R"(asr_turn_final {"textChars":46})"}},
      {.name = "error in a polish turn",
       .polish = true,
       .events = {ev::TurnStarted{"turn-1"}, ev::AsrTurnFinal{"turn-1", "ship it"},
                  ev::Error{"ASR error: connection error: refused", "turn-1"}},
       .session = std::nullopt,
       .notifications = {kListening, kStarted,
                         R"(c-1 voice.partial {"text":"ship it","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                         kProcessing,
                         R"(c-1 voice.error {"message":"ASR error: connection error: refused","source_window":"floater","surface_generation":"{g}"})"},
       .windows = {kStartedWindow,
                   R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it","sourceWindow":"floater","streamKind":"asr"})",
                   R"(polish-started {"surfaceGeneration":"{g}"})",
                   R"(polish-error {"surfaceGeneration":"{g}","message":"ASR error: connection error: refused"})",
                   R"(voice-input-error {"surfaceGeneration":"{g}","message":"ASR error: connection error: refused","sourceWindow":"floater"})"},
       .stages = {"voice_start_requested", R"(asr_turn_final {"textChars":7})",
                  R"(polish_error {"message":"ASR error: connection error: refused"})"},
       .polish_rows = {"tidy|Tidy up|error|ship it|NULL|ASR error: connection error: refused|7|0|NULL|0"},
       .commands = {6}},
      {.name = "stale session",
       .events = {ev::TurnStarted{"turn-1"}, ev::AsrPartial{"turn-1", "ship"}, ev::Error{"late", std::nullopt}},
       .session = SessionFields{},
       .stages = {"voice_start_requested"},
       .stale = Sequence::Stale::Session},
      {.name = "stale surface",
       .events = {ev::TurnStarted{"turn-1"}, ev::AsrTurnFinal{"turn-1", "ship it"}},
       .session = SessionFields{},
       .stages = {"voice_start_requested"},
       .stale = Sequence::Stale::Surface},
  };
}

class PipelineEventsTest : public VoiceSessionTest {
 protected:
  kp::PipelineHandle dictation(kivo_voice_engine::testing::ProviderScript script) {
    provider = std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(std::move(script));
    auto adapter = kp::adapters::EngineAsrAdapter::spawn_with_provider(rt, provider,
                                                                       kp::adapters::engine_asr::CommitMode::Answer);
    return kp::pipelines::DictationPipeline::spawn_with_node(rt, {}, kp::asr_node::spawn_asr_node(rt, std::move(adapter)));
  }
  // Runs one turn and hands every event to the handler until the turn ended.
  std::vector<std::string> drain_turn(kp::PipelineHandle& p, const PipelineEventContext& c) {
    std::vector<std::string> kinds;
    EXPECT_TRUE(p.blocking_send(kp::command::StartTurn{}).has_value());
    EXPECT_TRUE(p.blocking_send(kp::command::Audio{kp::AudioFrame{"local", std::vector<float>(160, 0.1f), 16000, 1}}).has_value());
    EXPECT_TRUE(p.blocking_send(kp::command::Commit{}).has_value());
    while (auto e = p.blocking_next_event()) {
      kinds.push_back(std::to_string(e->index()));
      const bool ended = std::holds_alternative<ev::TurnEnded>(*e);
      run(handle_pipeline_event(c, std::move(*e)));
      if (ended) break;
    }
    return kinds;
  }
  std::shared_ptr<kivo_voice_engine::testing::ScriptedProvider> provider;
};

TEST_F(PipelineEventsTest, RealDictationPipelineTurn) {
  install();
  kivo_voice_engine::testing::ProviderScript script;
  script.on_end = {pv::types::Final{"hello world"}};
  auto p = dictation(script);
  drain_turn(p, context());
  ASSERT_NE(active(), nullptr);
  EXPECT_EQ(active()->asr_turn_final, "hello world");
  EXPECT_EQ(active()->final_text, "hello world");
  EXPECT_EQ(active()->latest_partial, std::nullopt);
  const auto g = generation.as_wire();
  EXPECT_EQ(hub->lines(),
            with_generation({kListening, kStarted,
                             R"(c-1 voice.partial {"text":"hello world","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                             kProcessing, kCompleted},
                            g));
  EXPECT_EQ(window_events(),
            with_generation({kStartedWindow,
                             R"(voice-input-partial {"surfaceGeneration":"{g}","text":"hello world","sourceWindow":"floater","streamKind":"asr"})"},
                            g));
  EXPECT_EQ(latency_stages(), (std::vector<std::string>{"voice_start_requested", "first_input_audio",
                                                        R"(asr_turn_final {"textChars":11})"}));
  EXPECT_EQ(provider->streams(), 1u);
  (void)p.blocking_send(kp::command::Shutdown{});
  while (p.blocking_next_event()) {
  }
}

TEST_F(PipelineEventsTest, RealPolishPipelineWithAScriptedChatClient) {
  install("s-1", true);
  kivo_voice_engine::testing::ProviderScript script;
  script.on_end = {pv::types::Final{"ship it"}};
  provider = std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(script);
  auto adapter =
      kp::adapters::EngineAsrAdapter::spawn_with_provider(rt, provider, kp::adapters::engine_asr::CommitMode::Answer);
  kp::adapters::kivo_polish::PolishNodeSetup setup{
      {},
      kp::polish_prompt::PolishPromptBuilder{{{"system", "Tidy the dictation."}, {"user", "{{dictation_text}}"}}},
      {},
      scripted_chat({kp::chat::llm_event::TextDelta{"Ship"}, kp::chat::llm_event::TextDelta{" it."},
                     kp::chat::llm_event::Done{}})};
  auto p = kp::pipelines::DictationPolishPipeline::spawn_with_nodes(
      rt, {}, kp::asr_node::spawn_asr_node(rt, std::move(adapter)),
      kp::adapters::kivo_polish::spawn_polish_node(rt, std::move(setup)));
  auto c = context("s-1", true);
  drain_turn(p, c);
  const auto g = generation.as_wire();
  auto polish_partial = [](std::string text) {
    return R"(c-1 voice.partial {"text":")" + text +
           R"(","stream_kind":"polish","source_window":"floater","surface_generation":"{g}"})";
  };
  EXPECT_EQ(hub->lines(),
            with_generation({kListening, kStarted,
                             R"(c-1 voice.partial {"text":"ship it","stream_kind":"asr","source_window":"floater","surface_generation":"{g}"})",
                             kProcessing, polish_partial("Ship"), kProcessing, polish_partial("Ship it."), kProcessing,
                             polish_partial("Ship it."), kCompleted},
                            g));
  EXPECT_EQ(window_events(),
            with_generation({kStartedWindow,
                             R"(voice-input-partial {"surfaceGeneration":"{g}","text":"ship it","sourceWindow":"floater","streamKind":"asr"})",
                             R"(polish-started {"surfaceGeneration":"{g}"})",
                             R"(polish-delta {"surfaceGeneration":"{g}","delta":"Ship"})",
                             R"(voice-input-partial {"surfaceGeneration":"{g}","text":"Ship","sourceWindow":"floater","streamKind":"polish"})",
                             R"(polish-delta {"surfaceGeneration":"{g}","delta":" it."})",
                             R"(voice-input-partial {"surfaceGeneration":"{g}","text":"Ship it.","sourceWindow":"floater","streamKind":"polish"})",
                             R"(polish-done {"surfaceGeneration":"{g}","text":"Ship it."})",
                             R"(voice-input-partial {"surfaceGeneration":"{g}","text":"Ship it.","sourceWindow":"floater","streamKind":"polish"})"},
                            g));
  EXPECT_EQ(latency_stages(), (std::vector<std::string>{"voice_start_requested", "first_input_audio",
                                                        R"(asr_turn_final {"textChars":7})", "polish_first_delta",
                                                        R"(polish_done {"resultChars":8})"}));
  EXPECT_EQ(polish_rows(), std::vector<std::string>{"tidy|Tidy up|done|ship it|Ship it.|NULL|7|8|NULL|0"});
  ASSERT_NE(active(), nullptr);
  EXPECT_EQ(active()->final_text, "Ship it.");
  EXPECT_EQ(active()->asr_turn_final, "ship it");
  EXPECT_EQ(c.polish->delta_count, 2u);
  EXPECT_EQ(c.polish->polished_text, "Ship it.");
  (void)p.blocking_send(kp::command::Shutdown{});
  while (p.blocking_next_event()) {
  }
}

// A language model that never answers the polish request: after the polish bound (30 s
// without progress) the turn fails with the reason, and the user's transcript is staged
// for copying, as for any failed polish.
TEST_F(PipelineEventsTest, AStalledPolishStreamStagesTheTranscriptWithTheReason) {
  client = std::nullopt;  // the user's own dictation
  install("s-1", true);
  kivo_voice_engine::testing::ProviderScript script;
  script.on_end = {pv::types::Final{"ship it"}};
  provider = std::make_shared<kivo_voice_engine::testing::ScriptedProvider>(script);
  auto adapter =
      kp::adapters::EngineAsrAdapter::spawn_with_provider(rt, provider, kp::adapters::engine_asr::CommitMode::Answer);
  kp::adapters::kivo_polish::PolishNodeSetup setup{
      {},
      kp::polish_prompt::PolishPromptBuilder{{{"system", "Tidy the dictation."}, {"user", "{{dictation_text}}"}}},
      {},
      scripted_chat({})};
  auto p = kp::pipelines::DictationPolishPipeline::spawn_with_nodes(
      rt, {}, kp::asr_node::spawn_asr_node(rt, std::move(adapter)),
      kp::adapters::kivo_polish::spawn_polish_node(rt, std::move(setup)));
  auto c = context("s-1", true);
  ASSERT_TRUE(p.blocking_send(kp::command::StartTurn{}).has_value());
  ASSERT_TRUE(p.blocking_send(kp::command::Audio{kp::AudioFrame{"local", std::vector<float>(160, 0.1f), 16000, 1}}).has_value());
  ASSERT_TRUE(p.blocking_send(kp::command::Commit{}).has_value());
  const auto began = clock->now();
  bool ended = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 20s; !ended && std::chrono::steady_clock::now() < give_up;) {
    while (auto e = p.try_next_event()) {
      ended = ended || std::holds_alternative<ev::TurnEnded>(*e);
      run(handle_pipeline_event(c, std::move(*e)));
    }
    // The clock moves only once polish has the transcript: the recognition's own waits
    // are not the ones under test.
    if (!ended && !c.polish->asr_text.empty() && clock->pending() > 0) clock->advance(1s);
    std::this_thread::yield();
  }
  ASSERT_TRUE(ended);
  EXPECT_LE(clock->now() - began, std::chrono::seconds(31)) << "not the chat client's 300 s";
  EXPECT_EQ(active(), nullptr);
  EXPECT_EQ(scripted_delivery->calls(), std::vector<std::string>{"stage ship it|ship it|tidy"});
  const std::string reason = "Polish stopped: the language model sent nothing for 30 s; the transcript is kept";
  EXPECT_EQ(polish_rows(), std::vector<std::string>{"tidy|Tidy up|error|ship it|NULL|" + reason + "|7|0|NULL|30000"});
  const auto events = window_events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      with_generation({R"(polish-error {"surfaceGeneration":"{g}","message":")" + reason + R"("})"},
                                      generation.as_wire())[0]),
            events.end())
      << ::testing::PrintToString(events);
  (void)p.blocking_send(kp::command::Shutdown{});
  while (p.blocking_next_event()) {
  }
}

TEST_F(PipelineEventsTest, ScriptedSequences) {
  for (auto& seq : sequences()) {
    SCOPED_TRACE(seq.name);
    hub->clear();
    (void)fake_windows->take_emitted();
    const std::size_t staged_before = scripted_delivery->calls().size();
    generation = voice_surface::begin_voice_surface();
    install("s-1", seq.polish);
    auto c = context("s-1", seq.polish);
    if (seq.stale == Sequence::Stale::Session) c.session_id = "s-0";
    if (seq.stale == Sequence::Stale::Surface) c.surface_generation = VoiceSurfaceRevision{generation.value - 1};
    for (auto& e : seq.events) run(handle_pipeline_event(c, std::move(e)));

    const auto g = generation.as_wire();
    if (seq.session) {
      ASSERT_NE(active(), nullptr);
      EXPECT_EQ((SessionFields{active()->latest_partial, active()->provider_segment_final, active()->asr_turn_final,
                               active()->final_text}),
                *seq.session);
      EXPECT_FALSE(active()->error.has_value());
    } else {
      EXPECT_EQ(active(), nullptr);
    }
    EXPECT_EQ(hub->lines(), with_generation(seq.notifications, g));
    EXPECT_EQ(window_events(), with_generation(seq.windows, g));
    EXPECT_EQ(latency_stages(), seq.stages);
    EXPECT_EQ(received_commands(), seq.commands);
    const auto calls = scripted_delivery->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(staged_before), calls.end()),
              seq.staged);
    if (seq.polish) {
      EXPECT_EQ(polish_rows(), seq.polish_rows);
    }
    manager_slot(app).manager->active.reset();
  }
}

// What a failed dictation turn stages, for each order in which its texts came.
TEST_F(PipelineEventsTest, AFailedTurnKeepsTheLongestFaithfulText) {
  const struct {
    const char* name;
    std::vector<kp::PipelineEvent> events;
    const char* kept;  // "" when nothing is staged
    bool polish = false;
  } cases[] = {
      {"a polish turn keeps the transcript it handed to polish",
       {ev::AsrPartial{"turn-1", "ship it now"}, ev::AsrTurnFinal{"turn-1", "ship it"}}, "ship it", true},
      {"segment final, then a partial holding the sentence in progress",
       {ev::AsrSegmentFinal{"turn-1", "Ship it."}, ev::AsrPartial{"turn-1", "Ship it. Then run the"}},
       "Ship it. Then run the"},
      {"partial only", {ev::AsrPartial{"turn-1", "ship"}, ev::AsrPartial{"turn-1", "ship it"}}, "ship it"},
      {"segment final only", {ev::AsrSegmentFinal{"turn-1", "Ship it."}}, "Ship it."},
      {"turn final", {ev::AsrPartial{"turn-1", "ship it now"}, ev::AsrTurnFinal{"turn-1", "Ship it."}}, "Ship it."},
      {"a partial that shrank below the segment finals",
       {ev::AsrSegmentFinal{"turn-1", "Ship it. Run the tests."}, ev::AsrPartial{"turn-1", "Ship it."}},
       "Ship it. Run the tests."},
      {"a partial that does not extend the segment finals",
       {ev::AsrPartial{"turn-1", "ship it now"}, ev::AsrSegmentFinal{"turn-1", "Ship it."}}, "Ship it."},
      {"a diagnostic partial", {ev::AsrSegmentFinal{"turn-1", "Ship it."}, ev::AsrPartial{"turn-1", "Ship it. ASR error: x"}},
       "Ship it."},
      {"nothing recognised", {ev::AsrPartial{"turn-1", " "}}, ""},
  };
  client = std::nullopt;  // the user's own dictation (a client's is left to the client)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    generation = voice_surface::begin_voice_surface();
    install("s-1", c.polish);
    auto pc = context("s-1", c.polish);
    const std::size_t before = scripted_delivery->calls().size();
    run(handle_pipeline_event(pc, ev::TurnStarted{"turn-1"}));
    for (const auto& e : c.events) run(handle_pipeline_event(pc, kp::PipelineEvent(e)));
    run(handle_pipeline_event(pc, ev::Error{"ASR error: connection reset", "turn-1"}));
    EXPECT_EQ(active(), nullptr);
    const auto calls = scripted_delivery->calls();
    std::vector<std::string> staged(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    if (*c.kept == '\0') {
      EXPECT_TRUE(staged.empty()) << ::testing::PrintToString(staged);
    } else {
      EXPECT_EQ(staged, std::vector<std::string>{"stage " + std::string(c.kept) + "|" + c.kept + "|" +
                                                 (c.polish ? "tidy" : "-")});
    }
    commands.reset();
    manager_slot(app).manager->active.reset();
  }
}

// The pump is the only reader of the session's command queue: with the queue full (a
// client flooding interrupts), the handler's commit, its shutdown after a failure and its
// shutdown of an empty polish turn must not wait for room, or the pump never reads again.
TEST_F(PipelineEventsTest, AFullCommandQueueNeverHoldsThePump) {
  auto finishes = [&](boost::asio::awaitable<void> task) {
    auto handle = rt.spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    const bool done = handle.is_finished();
    if (!done) handle.abort();
    return done;
  };
  auto fill = [&] {
    int queued = 0;
    while (active()->command_sender->try_send(kp::command::Cancel{0})) ++queued;
    EXPECT_EQ(queued, 64);
  };
  for (const bool polish : {false, true}) {
    SCOPED_TRACE(polish ? "polish" : "dictation");
    hub->clear();
    install("s-1", polish).auto_complete = true;
    fill();
    auto c = context("s-1", polish);
    if (!polish) {
      ASSERT_TRUE(finishes(handle_pipeline_event(c, ev::AsrSegmentFinal{"turn-1", "ship it"})));
      EXPECT_EQ(hub->lines().back(),
                with_generation({R"(c-1 voice.error {"message":"Failed to commit endpoint-managed voice turn: queue full","source_window":"floater","surface_generation":"{g}"})"},
                                generation.as_wire())[0]);
      ASSERT_NE(active(), nullptr);
      EXPECT_FALSE(active()->commit_requested) << "a later end of speech may still commit";
      ASSERT_TRUE(finishes(handle_pipeline_event(c, ev::Error{"ASR error: boom", std::nullopt})));
    } else {
      ASSERT_TRUE(finishes(handle_pipeline_event(c, ev::AsrTurnFinal{"turn-1", " "})));
    }
    EXPECT_EQ(active(), nullptr);
    commands.reset();
    manager_slot(app).manager->active.reset();
  }
}

}  // namespace
}  // namespace app_lib::voice_input::test
