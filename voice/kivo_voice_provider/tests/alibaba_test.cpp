#include "kivo_voice_provider/alibaba.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "kivo_voice_provider/alibaba/asr_stream.h"
#include "kivo_voice_provider/testing/json_ws_server.h"
#include "test_support.h"

namespace kivo_voice_provider::alibaba {
namespace {

using namespace kivo_voice_provider::testing;
using asr_stream::AsrTaskEvent;
using kivo_voice_provider::types::Final;
using kivo_voice_provider::types::Partial;
using test_support::pcm_of;
using test_support::Turn;
using Events = std::vector<AsrStreamEvent>;
using Kind = AsrTaskEvent::Kind;

// Expects `display` to equal `expected`, or to start with it when it ends with ": ".
// An empty `expected` takes any error (a dropped connection can fail a send or a read).
void expect_display(const std::string& display, std::string_view expected) {
  if (expected.empty()) return;
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(display.starts_with(expected) && display.size() > expected.size()) << display;
  } else {
    EXPECT_EQ(display, expected);
  }
}

TEST(DashScope, ModelNamePicksTheProtocol) {
  const struct {
    const char* model;
    bool qwen;
  } cases[] = {{"  qwen3-asr-flash-realtime-2025-10-27 ", true}, {"qwen3-asr-flash-realtime", true},
               {"QWEN3-ASR-FLASH-REALTIME", false},          {"qwen3-asr-flash-real", false},
               {"paraformer-realtime-v2", false},            {"", false}};
  for (const auto& c : cases) EXPECT_EQ(uses_qwen_realtime(c.model), c.qwen) << c.model;
}

TEST(DashScope, TaskUrlAndMessages) {
  const struct {
    const char* base;
    const char* url;
  } urls[] = {{"https://dashscope.aliyuncs.com/", "wss://dashscope.aliyuncs.com//api-ws/v1/inference/"},
              {"http://h:8080", "ws://h:8080/api-ws/v1/inference/"},
              {"wss://h", "wss://h/api-ws/v1/inference/"}};
  for (const auto& u : urls) EXPECT_EQ(asr_stream::task_ws_url(u.base), u.url) << u.base;

  EXPECT_EQ(asr_stream::run_task_payload("t-1", " model ", 16000),
            R"({"header":{"action":"run-task","streaming":"duplex","task_id":"t-1"},)"
            R"("payload":{"function":"recognition","input":{},"model":" model ",)"
            R"("parameters":{"format":"pcm","sample_rate":16000},"task":"asr","task_group":"audio"}})");
  EXPECT_EQ(asr_stream::finish_task_payload("t-1"),
            R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"t-1"},"payload":{"input":{}}})");
}

TEST(DashScope, ReadsServerEvents) {
  const struct {
    const char* json;
    AsrTaskEvent expected;
  } cases[] = {
      {R"({"header":{"event":"task-started"}})", {Kind::Started, ""}},
      {R"({"header":{"event":"task-finished"},"payload":{}})", {Kind::Finished, ""}},
      {R"({"header":{"event":"task-failed","error_code":"E1","error_message":"boom"}})", {Kind::Failed, "E1 boom"}},
      {R"({"header":{"event":"task-failed","error_code":"E1"}})", {Kind::Failed, "E1 "}},
      {R"({"header":{"event":"task-failed","error_code":7,"error_message":"m"}})", {Kind::Failed, " m"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":"s","sentence_end":true}}}})",
       {Kind::Final, "s"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"is_final":false,"sentence":{"text":"s","sentence_end":true}}}})",
       {Kind::Partial, "s"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"is_final":"yes","sentence":{"text":"s","sentence_end":true}}}})",
       {Kind::Final, "s"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"text":"top","is_final":true,"sentence":{"text":"inner"}}}})",
       {Kind::Final, "top"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"text":5,"sentence":{"text":"inner"}}}})",
       {Kind::Partial, "inner"}},
      {R"({"header":{"event":"sentence-begin"},"payload":{"output":{"text":"b"}}})", {Kind::Partial, "b"}},
      {R"({"header":{"event":"sentence-end"},"payload":{"output":{"text":"end","is_final":false}}})", {Kind::Final, "end"}},
      {R"({"header":{"event":"result-generated"},"payload":{"output":{"text":""}}})", {Kind::Ignored, ""}},
      {R"({"header":{"event":"result-generated"},"payload":null})", {Kind::Ignored, ""}},
      {R"({"header":{"event":3}})", {Kind::Ignored, ""}},
      {R"({"payload":{}})", {Kind::Ignored, ""}},
      {R"([1,2])", {Kind::Ignored, ""}},
      {R"({"header":{"event":"other"}})", {Kind::Ignored, ""}},
  };
  for (const auto& c : cases) {
    auto event = asr_stream::parse_asr_event(c.json);
    ASSERT_TRUE(event.has_value()) << c.json;
    EXPECT_EQ(*event, c.expected) << c.json;
  }
  auto bad = asr_stream::parse_asr_event("{nope");
  ASSERT_FALSE(bad.has_value());
  expect_display(bad.error().display(), "protocol error: parse ASR event: ");
}

std::string task_event(std::string_view name) { return R"({"header":{"event":")" + std::string(name) + R"("}})"; }
std::string task_result(std::string_view name, std::string_view text, bool final) {
  return R"({"header":{"event":")" + std::string(name) + R"("},"payload":{"output":{"text":")" + std::string(text) +
         R"(","is_final":)" + (final ? "true" : "false") + "}}}";
}

class TaskSession : public ::testing::Test {
 protected:
  static std::unique_ptr<ScriptedJsonWsServer> server(std::optional<int> refuse = std::nullopt) {
    auto s = ScriptedJsonWsServer::start({JsonWsProtocol::DashScopeTask, std::nullopt, refuse});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  static AlibabaProvider provider_for(const ScriptedJsonWsServer& s, std::string key = "ds-key") {
    return AlibabaProvider::new_with_proxy(std::move(key), s.http_url(), "paraformer-realtime-v2", std::nullopt);
  }
  base::rt::Runtime rt_{test_support::small_runtime()};
};

TEST_F(TaskSession, StartsStreamsFinishesAndCloses) {
  auto s = server();
  s->set_script({WaitMessages{1}, SendText{task_result("result-generated", "too early", true)},
                 SendText{task_event("task-finished")}, SendText{task_event("task-started")}, WaitAudioEnd{},
                 SendText{task_result("result-generated", "hel", false)}, SendBinary{"\x00"},
                 SendText{task_result("sentence-end", "hello", false)}, SendText{task_event("task-finished")}});
  AlibabaProvider provider = provider_for(*s);
  provider.set_sample_rate(0);
  EXPECT_EQ(provider.sample_rate(), 16000u);
  provider.set_sample_rate(24000);
  const Turn turn = test_support::run_turn(rt_, provider, {{0.5f, -0.5f}, {}, {0.25f}});
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Partial{"hel"}, Final{"hello"}}));
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->audio(), pcm_of({0.5f, -0.5f}) + pcm_of({0.25f}));
  const auto messages = s->messages();
  ASSERT_EQ(messages.size(), 4u);  // run-task, two audio messages (the empty chunk sends nothing), finish-task
  auto run = base::json::parse(messages[0].data);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ((*run)["payload"]["model"], "paraformer-realtime-v2");
  EXPECT_EQ((*run)["payload"]["parameters"]["sample_rate"], 24000);
  const auto hs = s->handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/api-ws/v1/inference/");
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer ds-key");
  EXPECT_TRUE(s->wait_for_ended(1, std::chrono::seconds(10)));
  EXPECT_TRUE(s->client_sent_close());
}

TEST_F(TaskSession, EndingsAndFailures) {
  const struct {
    const char* name;
    std::vector<WsAction> script;
    std::vector<AudioChunk> audio;
    bool hold_audio;
    const char* display;  // nullptr: success
    Events events;
  } cases[] = {
      {"close before task-started", {WaitMessages{1}, SendClose{}}, {{0.1f}}, true,
       "connection error: closed before task-started", {}},
      {"dropped before task-started", {WaitMessages{1}, DropConnection{}}, {}, true, "", {}},
      {"task-failed while starting",
       {WaitMessages{1}, SendText{R"({"header":{"event":"task-failed","error_code":"InvalidApiKey","error_message":"bad key"}})"}},
       {}, true, "upstream returned error: 500 InvalidApiKey bad key", {}},
      {"task-failed while streaming",
       {WaitMessages{1}, SendText{task_event("task-started")}, WaitMessages{2},
        SendText{task_result("result-generated", "part", false)},
        SendText{R"({"header":{"event":"task-failed","error_code":"E42"}})"}},
       {{0.1f}}, true, "upstream returned error: 500 E42 ", {Partial{"part"}}},
      {"malformed event", {WaitMessages{1}, SendText{"not json"}}, {}, true, "protocol error: parse ASR event: ", {}},
      // A service that hangs up after the turn's final, with or without a closing frame,
      // has sent the whole text; one that hangs up on a partial has not.
      {"close after the final, before task-finished",
       {WaitMessages{1}, SendText{task_event("task-started")}, WaitAudioEnd{},
        SendText{task_result("result-generated", "some", true)}, SendClose{}},
       {{0.1f}}, false, nullptr, {Final{"some"}}},
      {"dropped after the final, before task-finished",
       {WaitMessages{1}, SendText{task_event("task-started")}, WaitAudioEnd{},
        SendText{task_result("result-generated", "some", false)}, SendText{task_result("result-generated", "some more", true)},
        DropConnection{}},
       {{0.1f}}, false, nullptr, {Partial{"some"}, Final{"some more"}}},
      {"close after a partial, before task-finished",
       {WaitMessages{1}, SendText{task_event("task-started")}, WaitAudioEnd{},
        SendText{task_result("result-generated", "some", true)}, SendText{task_result("result-generated", "more", false)},
        SendClose{}},
       {{0.1f}}, false, "connection error: closed before the final result", {Final{"some"}, Partial{"more"}}},
      {"close after a final while audio still flows",
       {WaitMessages{1}, SendText{task_event("task-started")}, WaitMessages{2},
        SendText{task_result("result-generated", "some", true)}, SendClose{}},
       {{0.1f}}, true, "connection error: closed before the final result", {Final{"some"}}},
      {"close before any audio",
       {WaitMessages{1}, SendText{task_event("task-started")}, SendText{task_result("sentence-begin", "x", false)},
        SendClose{}},
       {}, true, nullptr, {Partial{"x"}}},
      {"empty turn", {WaitMessages{1}, SendText{task_event("task-started")}, WaitAudioEnd{}, SendText{task_event("task-finished")}},
       {}, false, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server();
    s->set_script(c.script);
    const Turn turn = test_support::run_turn(rt_, provider_for(*s), c.audio, c.hold_audio);
    EXPECT_EQ(turn.events, c.events);
    EXPECT_EQ(s->violations(), std::vector<std::string>{});
    if (c.hold_audio) {
      EXPECT_TRUE(turn.producer_saw_close);
    }
    if (c.display == nullptr) {
      EXPECT_TRUE(turn.result.has_value()) << turn.result.error().display();
    } else {
      ASSERT_FALSE(turn.result.has_value());
      expect_display(turn.result.error().display(), c.display);
    }
  }
}

TEST_F(TaskSession, RunsToItsEndWhenNobodyListens) {
  auto s = server();
  s->set_script({WaitMessages{1}, SendText{task_event("task-started")}, WaitAudioEnd{},
                 SendText{task_result("sentence-end", "unheard", true)}, SendText{task_event("task-finished")}});
  auto [audio_tx, audio_rx] = base::rt::channel<AudioChunk>(4);
  ASSERT_TRUE(audio_tx.try_send(AudioChunk{0.3f}).has_value());
  {
    auto drop = std::move(audio_tx);
  }
  auto [events_tx, events_rx] = base::rt::unbounded_channel<AsrStreamEvent>();
  {
    auto drop = std::move(events_rx);
  }
  const AlibabaProvider provider = provider_for(*s);
  auto result = rt_.block_on(provider.recognize_streaming(std::move(audio_rx), std::move(events_tx), {}));
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->messages().size(), 3u);
}

TEST_F(TaskSession, RequestFailures) {
  auto s = server();
  Turn turn = test_support::run_turn(rt_, provider_for(*s, "key\x01"), {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().display(), "connection error: header: failed to parse header value");
  // A tab and bytes above 0x7F are accepted.
  s->set_script({WaitMessages{1}, SendClose{}});
  turn = test_support::run_turn(rt_, provider_for(*s, "tab\tand \xC3\xA9"), {});
  EXPECT_FALSE(turn.result.has_value());
  ASSERT_EQ(s->handshakes().size(), 1u);
  EXPECT_EQ(s->handshakes()[0].header("Authorization"), "Bearer tab\tand \xC3\xA9");

  const auto bad_url = AlibabaProvider::new_with_proxy("k", "ftp://h", "m", std::nullopt);
  turn = test_support::run_turn(rt_, bad_url, {});
  ASSERT_FALSE(turn.result.has_value());
  expect_display(turn.result.error().display(), "connection error: request build: ");

  auto refusing = server(403);
  turn = test_support::run_turn(rt_, provider_for(*refusing), {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::ConnectionError);
}

TEST_F(TaskSession, ProviderContract) {
  const auto provider = AlibabaProvider::new_with_proxy("k", "https://dashscope.aliyuncs.com", "m", " ");
  EXPECT_EQ(provider.connection_mode(), AsrConnectionMode::PerSession);
  EXPECT_TRUE(rt_.block_on(provider.shutdown()).has_value());
  EXPECT_EQ(provider.sample_rate(), 16000u);
  EXPECT_EQ(provider.client().default_ws_origin, "wss://dashscope.aliyuncs.com");
  EXPECT_NE(provider.client().http, nullptr);
}

}  // namespace
}  // namespace kivo_voice_provider::alibaba
