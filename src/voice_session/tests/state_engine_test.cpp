// Session state, engine status, voice events and latency traces: the small operations,
// the engine's announcements and its two commands, payload forms and trace rules.
#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <cmath>
#include <limits>

#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/events.h"
#include "app_lib/voice_session/module.h"
#include "base/log/testing/capture_sink.h"
#include "voice_session_fixture.h"

namespace app_lib::voice_input::test {
namespace {

using Kind = VoiceEngineStatus::Kind;

template <class R>
bool closed(R& receiver) {
  auto got = receiver.try_recv();
  return !got && got.error() == base::rt::TryRecvError::kClosed;
}

TEST(VoiceSessionState, AttachKeepsOnlyTheMatchingSessionsNewestSender) {
  VoiceInputManager manager;
  manager.active.emplace();
  manager.active->session_id = "s-1";
  auto [first_tx, first_rx] = base::rt::channel<kivo_voice_pipeline::PipelineCommand>(4);
  auto [second_tx, second_rx] = base::rt::channel<kivo_voice_pipeline::PipelineCommand>(4);
  auto [other_tx, other_rx] = base::rt::channel<kivo_voice_pipeline::PipelineCommand>(4);
  EXPECT_TRUE(manager.attach_pipeline_command("s-1", std::move(first_tx)));
  EXPECT_TRUE(manager.attach_pipeline_command("s-1", std::move(second_tx)));
  EXPECT_TRUE(closed(first_rx));  // the first sender was dropped
  EXPECT_FALSE(closed(second_rx));
  EXPECT_FALSE(manager.attach_pipeline_command("s-1 ", std::move(other_tx)));  // byte for byte
  EXPECT_TRUE(closed(other_rx));
  manager.active.reset();  // dropping the record drops its sender
  EXPECT_TRUE(closed(second_rx));
}

TEST(VoiceSessionState, SurfaceRevisionCheckAndTexts) {
  const VoiceSurfaceRevision a{3}, b{4};
  EXPECT_TRUE(validate_expected_surface_revision(std::nullopt, std::nullopt));
  EXPECT_TRUE(validate_expected_surface_revision(a, a));
  EXPECT_EQ(validate_expected_surface_revision(std::nullopt, a).error(),
            "Voice surface generation does not match the active session");
  EXPECT_FALSE(validate_expected_surface_revision(a, b));

  const std::vector<std::pair<VoiceEngineStatus, std::optional<std::string>>> cases = {
      {VoiceEngineStatus::unknown(), "ASR engine status is unknown. Engine is loading."},
      {VoiceEngineStatus::loading(), "ASR engine is loading."},
      {VoiceEngineStatus::ready(), std::nullopt},
      {VoiceEngineStatus::error(""), "ASR engine error: "},
      {VoiceEngineStatus::error("model gone"), "ASR engine error: model gone"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.not_ready_message(), text) << status.wire_name();

  EXPECT_EQ(VoiceInputOperationError::cancelled().into_message(), "Voice input operation cancelled");
  EXPECT_EQ(VoiceInputOperationError::superseded().display(), "Voice input operation superseded");
  VoiceInputOperationError plain = std::string("Not recording");
  EXPECT_EQ(plain.kind(), VoiceInputOperationError::Kind::Message);
  EXPECT_EQ(plain.into_message(), "Not recording");
}

class EngineStatusTest : public VoiceSessionTest {
 protected:
  EngineStatusTest() {
    manager_slot(app).manager.reset();
    register_voice_engine_commands(app.state<ipc::CommandTable>());
  }
  ipc::CommandReply invoke(std::string_view name) {
    return app.state<ipc::CommandTable>().invoke(app, name, "main", Value::object());
  }
  std::optional<startup_service::StartupServiceSnapshot> service() {
    return app.state<startup_service::StartupServiceRegistry>().get(kVoiceEngineServiceId);
  }
  std::vector<std::string> engine_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == "voice-engine-status") out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(EngineStatusTest, UnknownUntilInitialisedThenEachStatusAnnouncedOnce) {
  EXPECT_EQ(*invoke("get_voice_engine_status"), json(R"({"status":"unknown","message":null})"));
  EXPECT_EQ(run(ensure_voice_engine_ready(app)).error(), "ASR engine status is unknown. Engine is loading.");

  EXPECT_EQ(*invoke("init_voice_engine"), Value(nullptr));
  EXPECT_EQ(*invoke("get_voice_engine_status"), json(R"({"status":"ready","message":null})"));
  EXPECT_TRUE(manager_slot(app).manager.has_value());
  EXPECT_FALSE(manager_slot(app).manager->active.has_value());
  EXPECT_TRUE(run(ensure_voice_engine_ready(app)));
  const std::vector<std::string> announced = {R"({"status":"loading","message":null})",
                                              R"({"status":"ready","message":null})"};
  EXPECT_EQ(engine_events(), announced);
  EXPECT_EQ(hub->lines(), (std::vector<std::string>{"* voice.engine_status " + announced[0],
                                                    "* voice.engine_status " + announced[1]}));
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::ready);

  // A second initialisation only marks the service ready again.
  EXPECT_EQ(*invoke("init_voice_engine"), Value(nullptr));
  EXPECT_EQ(engine_events(), announced);
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::ready);
}

TEST_F(EngineStatusTest, ACallerFindingLoadingReturnsAtOnceAndAnErrorIsRetried) {
  engine_status_state(app).status = VoiceEngineStatus::loading();
  run(init_voice_engine(app));
  EXPECT_EQ(service()->status, startup_service::StartupServiceStatus::pending);
  EXPECT_EQ(service()->message, "Initialization already in progress");
  EXPECT_TRUE(engine_events().empty());
  EXPECT_FALSE(manager_slot(app).manager.has_value());

  run(emit_engine_status(app, VoiceEngineStatus::error("no model")));
  EXPECT_EQ(engine_events().back(), R"({"status":"error","message":"no model"})");
  EXPECT_EQ(*invoke("get_voice_engine_status"), json(R"({"status":"error","message":"no model"})"));
  EXPECT_EQ(run(ensure_voice_engine_ready(app)).error(), "ASR engine error: no model");
  run(init_voice_engine(app));
  EXPECT_EQ(engine_status_state(app).status.kind, Kind::Ready);
  EXPECT_EQ(engine_events().size(), 3u);  // error, loading, ready
}

// The start-up initialisation: none when a main page connected in the wait, the usual
// one otherwise, and a later request finds the engine ready.
TEST_F(EngineStatusTest, StartUpInitialisesOnlyWithoutAMainPage) {
  for (const bool page : {true, false}) {
    engine_status_state(app).status = VoiceEngineStatus::unknown();
    manager_slot(app).manager.reset();
    (void)fake_windows->take_emitted();
    auto waited = init_voice_engine_unless_page(app, [page] { return page; }, std::chrono::seconds(2));
    for (int i = 0; i < 2000 && clock->parked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(engine_status_state(app).status.kind, Kind::Unknown);  // a start in the wait still fails
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waited.blocking_join().has_value());
    EXPECT_EQ(engine_status_state(app).status.kind, page ? Kind::Unknown : Kind::Ready) << page;
    EXPECT_EQ(manager_slot(app).manager.has_value(), !page) << page;
  }
  EXPECT_EQ(*invoke("init_voice_engine"), Value(nullptr));
  EXPECT_EQ(engine_events(), (std::vector<std::string>{R"({"status":"loading","message":null})",
                                                       R"({"status":"ready","message":null})"}));
}

// Overlapping initialisations: exactly one goes through loading to ready.
TEST_F(EngineStatusTest, OverlappingInitialisationsAnnounceEachStatusOnce) {
  for (int round = 0; round < 20; ++round) {
    engine_status_state(app).status = VoiceEngineStatus::unknown();
    (void)fake_windows->take_emitted();
    auto first = rt.spawn(init_voice_engine(app));
    auto second = rt.spawn(init_voice_engine(app));
    ASSERT_TRUE(first.blocking_join().has_value());
    ASSERT_TRUE(second.blocking_join().has_value());
    EXPECT_EQ(engine_events(), (std::vector<std::string>{R"({"status":"loading","message":null})",
                                                         R"({"status":"ready","message":null})"}));
    EXPECT_EQ(engine_status_state(app).status.kind, Kind::Ready);
  }
}

// The product's registration: state and commands through a started application; the
// event bus has no client until the local API owns it.
class VoiceSessionModuleTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    register_voice_session_module(options);
    start(std::move(options));
  }
};

TEST_F(VoiceSessionModuleTest, RegistersItsStateAndCommands) {
  EXPECT_EQ(*invoke("get_voice_engine_status"), json(R"({"status":"unknown","message":null})"));
  EXPECT_EQ(*invoke("init_voice_engine"), Value(nullptr));
  EXPECT_EQ(*invoke("get_voice_engine_status"), json(R"({"status":"ready","message":null})"));
  EXPECT_EQ(emitted("voice-engine-status").size(), 2u);
  EXPECT_FALSE(ws_hub(handle()).send_to_client("c-1", JsonRpcEvent::make("voice.done", Value::object())));
}

class VoiceEventsTest : public VoiceSessionTest {};

TEST_F(VoiceEventsTest, PayloadFormsGuardAndAddressing) {
  events::emit_voice_started(app, generation, client, "floater", "polish", "kws", true);
  events::emit_voice_level(app, generation, client, "floater", 0.5f);
  events::emit_voice_level(app, generation, client, "floater", std::numeric_limits<float>::quiet_NaN());
  events::emit_voice_done_with_commit(app, generation, std::nullopt, "main", "", false);
  events::emit_voice_turn_state_changed_with_grace(app, client, "floater", "endpoint_grace", 800);
  events::emit_voice_activation_state_changed(app, client, "floater", "kws_disabled");
  const auto g = generation.as_wire();
  (void)voice_surface::begin_voice_surface();  // the turn's surface is replaced
  events::emit_voice_partial(app, generation, client, "floater", "late", "asr");
  events::emit_voice_provider_final(app, generation, client, "floater", "late");

  EXPECT_EQ(window_events(),
            (std::vector<std::string>{
                R"(voice-input-started {"surfaceGeneration":")" + g + R"(","mode":"polish","activation":"kws","sourceWindow":"floater"})",
                R"(voice-input-level {"surfaceGeneration":")" + g + R"(","level":0.5,"sourceWindow":"floater"})",
                R"(voice-input-level {"surfaceGeneration":")" + g + R"(","level":null,"sourceWindow":"floater"})",
                R"(voice-input-done {"surfaceGeneration":")" + g + R"(","text":"","sourceWindow":"main","committedToTarget":false})",
            }));
  EXPECT_EQ(hub->lines(),
            (std::vector<std::string>{
                R"(c-1 voice.started {"mode":"polish","activation":"kws","source_window":"floater","surface_generation":")" + g +
                    R"(","audio_source":"remote","audio_format":"pcm_f32le","sample_rate":16000,"channels":1})",
                R"(c-1 voice.level {"level":0.5,"source_window":"floater","surface_generation":")" + g + R"("})",
                R"(c-1 voice.level {"level":null,"source_window":"floater","surface_generation":")" + g + R"("})",
                R"(c-1 voice.turn_state_changed {"source_window":"floater","state":"endpoint_grace","grace_ms":800})",
                R"(c-1 voice.activation_state_changed {"source_window":"floater","state":"kws_disabled"})",
                R"(c-1 voice.partial {"text":"late","stream_kind":"asr","source_window":"floater","surface_generation":")" + g + R"("})",
                R"(c-1 voice.asr_final {"text":"late","source_window":"floater","surface_generation":")" + g + R"("})",
            }));
  EXPECT_EQ(backlight->calls(), std::vector<std::string>{"backlight " + g});
}

TEST_F(VoiceEventsTest, InfoLinesWithholdDictatedTextAndDebugLinesShowItsPrefix) {
  base::log::testing::CaptureSink sink;
  const std::string text(100, 'x');
  events::emit_voice_partial(app, generation, client, "floater", text, "asr");
  std::vector<std::string> info, debug;
  for (const auto& line : sink.lines()) {
    if (line.message.find("EVENT >>>") == std::string::npos) continue;
    (line.level == base::log::Level::info ? info : debug).push_back(line.message);
  }
  EXPECT_EQ(info, std::vector<std::string>{
                      "[VoiceInput] EVENT >>> voice.partial source_window=floater stream_kind=asr len=100 text=<withheld>"});
  if (!debug.empty()) {
    EXPECT_EQ(debug[0], "[VoiceInput] EVENT >>> voice.partial source_window=floater stream_kind=asr len=100 text=\"" +
                            std::string(64, 'x') + "\"");
  }
  EXPECT_EQ(events::text_prefix("\xC3\xA9" + std::string(70, 'a')), "\xC3\xA9" + std::string(63, 'a'));
}

class LatencyTest : public VoiceSessionTest {};

TEST_F(LatencyTest, FirstOnlyFinishingAndPayloadForm) {
  voice_latency::start_trace(app, "s-9", generation, "floater", "voice", "ptt");
  clock->advance(40ms);
  voice_latency::emit_mark(app, "s-9", "first_asr_partial", json(R"({"textChars":2})"), true, false);
  voice_latency::emit_mark(app, "s-9", "first_asr_partial", json(R"({"textChars":5})"), true, false);
  clock->advance(25ms);
  voice_latency::emit_mark(app, "s-9", "asr_turn_final", std::nullopt, false, false);
  voice_latency::emit_mark(app, "s-9", "asr_turn_final", std::nullopt, false, false);
  (void)voice_surface::begin_voice_surface();
  voice_latency::emit_mark(app, "s-9", "voice_done", json(R"({"textChars":5})"), false, true);
  voice_latency::emit_mark(app, "s-9", "voice_done", std::nullopt, false, true);
  voice_latency::emit_mark(app, "never", "voice_done", std::nullopt, false, true);

  const auto g = generation.as_wire();
  std::vector<std::string> payloads;
  for (const auto& p : latency_payloads()) payloads.push_back(base::json::write(p));
  const std::string head = R"({"sessionId":"s-9","surfaceGeneration":")" + g +
                           R"(","sourceWindow":"floater","mode":"voice","activation":"ptt",)";
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          head + R"("stage":"voice_start_requested","elapsedMs":0,"sincePreviousMs":0})",
                          head + R"("stage":"first_asr_partial","elapsedMs":40,"sincePreviousMs":40,"detail":{"textChars":2}})",
                          head + R"("stage":"asr_turn_final","elapsedMs":65,"sincePreviousMs":25})",
                          head + R"("stage":"asr_turn_final","elapsedMs":65,"sincePreviousMs":0})",
                          head + R"("stage":"voice_done","elapsedMs":65,"sincePreviousMs":0,"detail":{"textChars":5}})",
                      }));
  EXPECT_EQ(voice_latency::saturating_millis(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(voice_latency::saturating_millis(-5ms), 0u);
  EXPECT_EQ(voice_latency::saturating_millis(base::rt::Clock::Duration::max()),
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           base::rt::Clock::Duration::max())
                                           .count()));
}

TEST_F(LatencyTest, LogLineEndsWithEmptyDetailWhenThereIsNone) {
  base::log::testing::CaptureSink sink;
  voice_latency::start_trace(app, "s-9", generation, "floater", "voice", "kws");
  bool found = false;
  for (const auto& line : sink.lines()) {
    if (line.message.starts_with("[VoiceLatency]")) {
      found = true;
      EXPECT_EQ(line.message, "[VoiceLatency] session=s-9 source_window=floater mode=voice activation=kws "
                              "stage=voice_start_requested elapsed_ms=0 since_previous_ms=0 detail={}");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace app_lib::voice_input::test
