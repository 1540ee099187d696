// The IPC command table driven in-process with JSON: results, refused arguments with
// the codec's text, async commands on the runtime, the caller's label, and the events
// the commands emit.
#include "app_lib/ipc/command_table.h"

#include <future>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "app_lib/app_settings.h"
#include "app_lib/ipc/events.h"
#include "app_lib/platform_permissions.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/runtime.h"
#include "platform/fake/permissions.h"

namespace app_lib {
namespace {

using testing::AppTest;

struct EchoArgs {
  std::string text;
  std::optional<std::uint32_t> times;
};
constexpr auto json_record(base::json::Tag<EchoArgs>) {
  using namespace base::json;
  return record<EchoArgs>("EchoArgs", field("text", &EchoArgs::text), field("times", &EchoArgs::times));
}

class CommandTableTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto& table = app->commands();
    table.add_sync<EchoArgs>("test_echo", [](const ipc::CommandContext& c, EchoArgs a) {
      std::string out;
      for (std::uint32_t i = 0; i < a.times.value_or(1); ++i) out += a.text;
      return base::Result<std::string>(c.window_label + ":" + out);
    });
    table.add_async<EchoArgs>("test_async_echo",
                              [](ipc::CommandContext, EchoArgs a) -> boost::asio::awaitable<base::Result<std::string>> {
                                EXPECT_TRUE(base::rt::Runtime::on_worker_thread());
                                if (a.text.empty()) co_return base::fail("empty text");
                                co_return a.text + "!";
                              });
  }
};

TEST_F(CommandTableTest, AnswersResultsAndErrorTexts) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* label;
    const char* expected_json;   // nullptr: an error is expected
    const char* expected_error;
  };
  const Case cases[] = {
      {"sync result with label", "test_echo", R"({"text":"ab","times":2})", "companion", R"("companion:abab")", nullptr},
      {"unknown keys ignored", "test_echo", R"({"text":"x","extra":1})", "main", R"("main:x")", nullptr},
      {"missing field", "test_echo", R"({})", "main", nullptr, "missing field `text`"},
      {"wrong type", "test_echo", R"({"text":5})", "main", nullptr,
       "invalid type: integer `5`, expected a string"},
      {"not an object", "test_echo", R"([])", "main", nullptr, "invalid length 0, expected struct EchoArgs with 2 elements"},
      {"async result", "test_async_echo", R"({"text":"hi"})", "main", R"("hi!")", nullptr},
      {"async body error", "test_async_echo", R"({"text":""})", "main", nullptr, "empty text"},
      {"async refused args", "test_async_echo", R"({"text":null})", "main", nullptr,
       "invalid type: null, expected a string"},
      {"unknown command", "no_such_command", R"({})", "main", nullptr, "command no_such_command not found"},
      {"shell: set_theme", "set_theme", R"({"theme":"neon"})", "main", R"("dark")", nullptr},
      {"shell: set_locale", "set_locale", R"({"locale":"zh-TW"})", "main", R"("zh")", nullptr},
      {"shell: get_locale", "get_locale", R"(null)", "main", R"("zh")", nullptr},
      {"shell: sidebar", "set_sidebar_visibility", R"({"showDevices":false,"showPet":true})", "main",
       R"({"showDevices":false,"showPet":true})", nullptr},
      {"shell: audio input tag", "set_preferred_audio_input", R"({"input":{"type":"usb"}})", "main", nullptr,
       "unknown variant `usb`, expected one of `automatic`, `system`, `keyboard`"},
      {"shell: permissions without backend", "get_permissions_status", R"({})", "main", nullptr,
       "permissions: no permission backend"},
      {"shell: frontend_log", "frontend_log", R"({"level":"warn","message":"m"})", "main", "null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = invoke(c.command, c.args, c.label);
    if (c.expected_json != nullptr) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(base::json::write(*reply), c.expected_json);
    } else {
      ASSERT_FALSE(reply) << base::json::write(*reply);
      EXPECT_EQ(reply.error(), c.expected_error);
    }
  }
}

TEST_F(CommandTableTest, PermissionCommandsAnswerFromThePlatformBackend) {
  auto backend = std::make_shared<platform::fake::FakePermissions>();
  backend->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Granted);
  backend->script_request(platform::Permission::Microphone,
                          platform::fake::RequestOutcome::answered(platform::PermissionStatus::Granted));
  backend->script_request(platform::Permission::ScreenCapture, platform::fake::RequestOutcome::no_answer());
  ASSERT_TRUE(handle().manage<permissions::PermissionService>(
      std::make_shared<permissions::PlatformPermissionService>(backend, std::chrono::milliseconds(5))));

  auto status = invoke("get_permissions_status", "{}");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::json::write(*status),
            R"({"microphone":"notDetermined","accessibility":"granted","inputMonitoring":"notDetermined",)"
            R"("screenCapture":"notDetermined"})");
  auto granted = invoke("request_permission", R"({"permission":"microphone"})");
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(base::json::write(*granted), R"("granted")");
  auto unanswered = invoke("request_permission", R"({"permission":"screenCapture"})");
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "request screen_capture permission: timed out after 5 ms");
}

TEST_F(CommandTableTest, RegisteringANameTwiceStopsTheProgram) {
  EXPECT_DEATH(app->commands().add_sync<ipc::NoArgs>(
                   "test_echo", [](const ipc::CommandContext&, ipc::NoArgs) { return base::Status{}; }),
               "IPC command registered twice: test_echo");
}

TEST_F(CommandTableTest, DispatchAnswersAsyncCommandsFromTheRuntime) {
  std::promise<ipc::CommandReply> answer;
  app->commands().dispatch(handle(), "test_async_echo", "main", base::json::Value{{"text", "x"}},
                           [&](ipc::CommandReply reply) { answer.set_value(std::move(reply)); });
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "x!");
}

TEST_F(CommandTableTest, AsyncCommandsAfterShutdownAnswerAborted) {
  app->runtime().shutdown();
  auto reply = invoke("test_async_echo", R"({"text":"x"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "command test_async_echo failed: aborted");
}

TEST_F(CommandTableTest, FrontendLogTagsTheSource) {
  base::log::testing::CaptureSink sink;
  ASSERT_TRUE(invoke("frontend_log", R"({"level":"error","message":"page broke"})", "companion"));
  ASSERT_TRUE(invoke("frontend_log", R"({"level":"info","message":"hello","source":"pet"})"));
  EXPECT_TRUE(sink.contains("[Frontend:companion] page broke"));
  EXPECT_TRUE(sink.contains("[Frontend:pet] hello"));
}

TEST_F(CommandTableTest, CommandsEmitTheirEvents) {
  (void)windows->take_emitted();
  auto reply = invoke("set_preferred_audio_input",
                      R"({"input":{"type":"system","deviceId":"mic-1","label":"USB Mic"}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(base::json::write(*reply), R"({"type":"system","deviceId":"mic-1","label":"USB Mic"})");
  auto events = emitted("preferred-audio-input-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"type":"system","deviceId":"mic-1","label":"USB Mic"})");
  EXPECT_FALSE(events[0].target.has_value());

  // A forced keyboard input wins over the stored preference and is announced once.
  app_settings::KeyboardAudioInput keyboard{"kb-1", "QV71640", "p-uuid", "s-uuid"};
  auto forced = app_settings::set_forced_keyboard_audio_input(handle(), app_settings::PreferredAudioInput{keyboard});
  ASSERT_TRUE(forced) << forced.error();
  ASSERT_TRUE(app_settings::set_forced_keyboard_audio_input(handle(), app_settings::PreferredAudioInput{keyboard}));
  EXPECT_EQ(emitted("preferred-audio-input-changed").size(), 2u);
  reply = invoke("get_preferred_audio_input");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "keyboard");
  EXPECT_EQ((*reply)["peripheralUuid"], "p-uuid");

  auto refused = app_settings::set_forced_keyboard_audio_input(handle(), app_settings::PreferredAudioInput{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "forced keyboard audio input must use keyboard identity");
}

TEST_F(CommandTableTest, EventPayloadsAndEmitFailure) {
  using namespace ipc::event;
  struct Case {
    ipc::DrevanEvent event;
    const char* name;
    const char* payload;
  };
  const Case cases[] = {
      {VoiceInputStarting{"7", "dictation", "main", std::nullopt, "t1", std::nullopt, true}, "voice-input-starting",
       R"({"surfaceGeneration":"7","mode":"dictation","sourceWindow":"main","sourceActionId":null,"templateId":"t1","targetLanguage":null,"resultRevision":true})"},
      {VoiceInputNoResult{}, "voice-input-no-result", "null"},
      {VoiceLatencyMarked{"s", "3", "main", "m", "hold", "asr_connected", 12, 5, std::nullopt}, "voice-latency-marked",
       R"({"sessionId":"s","surfaceGeneration":"3","sourceWindow":"main","mode":"m","activation":"hold","stage":"asr_connected","elapsedMs":12,"sincePreviousMs":5})"},
      {ActiveModelsChanged{{"a", std::nullopt, std::nullopt, {}}}, "active-models-changed",
       R"({"asr":"a","tts":null,"tts_voice":null,"tts_voice_by_model":{}})"},
      {DashboardStatsChanged{"main"}, "dashboard-stats-changed", R"({"sourceWindow":"main"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)windows->take_emitted();
    ASSERT_TRUE(ipc::emit_event(handle(), c.event));
    auto events = windows->take_emitted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, c.name);
    EXPECT_EQ(events[0].payload, c.payload);
  }

  auto to_missing = ipc::emit_event_to(handle(), "nowhere", PolishStarted{"1"});
  ASSERT_FALSE(to_missing);
  EXPECT_EQ(to_missing.error(), "Failed to emit event: window not found: nowhere");
  windows->fail_emits("webview gone");
  auto failed = ipc::emit_event(handle(), PolishDone{"1", "t"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to emit event: webview gone");
}

}  // namespace
}  // namespace app_lib
