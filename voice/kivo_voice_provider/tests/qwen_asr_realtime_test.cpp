#include "kivo_voice_provider/alibaba/qwen_asr_realtime.h"

#include <set>

#include "base/uuid.h"

#include <gtest/gtest.h>

#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/testing/json_ws_server.h"
#include "test_support.h"

namespace kivo_voice_provider::alibaba::qwen_asr_realtime {
namespace {

using namespace kivo_voice_provider::testing;
using kivo_voice_provider::types::Final;
using kivo_voice_provider::types::Partial;
using test_support::pcm_of;
using test_support::Turn;
using Events = std::vector<AsrStreamEvent>;
using Kind = QwenAsrEvent::Kind;

// An empty `expected` takes any error (a dropped connection can fail a send or a read).
void expect_display(const std::string& display, std::string_view expected) {
  if (expected.empty()) return;
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(display.starts_with(expected) && display.size() > expected.size()) << display;
  } else {
    EXPECT_EQ(display, expected);
  }
}

TEST(QwenRealtime, WebSocketUrl) {
  const std::string origin_url = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime?model=qwen3-asr-flash-realtime";
  const struct {
    const char* base;
    std::string url;
  } cases[] = {
      {"https://dashscope.aliyuncs.com", origin_url},
      {" https://dashscope.aliyuncs.com/compatible-mode/v1/ ", origin_url},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", origin_url},
      {"https://dashscope.aliyuncs.com/compatible-mode", origin_url},
      {"https://dashscope.aliyuncs.com/api-ws/v1/realtime", origin_url},
      {"https://dashscope.aliyuncs.com/api-ws/v1/inference//", origin_url},
      {"https://dashscope.aliyuncs.com/api-ws/v1", origin_url},
      // One suffix of each kind, the compatible-mode one first.
      {"https://dashscope.aliyuncs.com/compatible-mode/v1/api-ws/v1",
       "wss://dashscope.aliyuncs.com/compatible-mode/v1/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
      {"https://dashscope.aliyuncs.com/api-ws/v1/compatible-mode/v1", origin_url},
      {"", origin_url},
      {"/compatible-mode/v1", origin_url},
      {"http://127.0.0.1:8/x/", "ws://127.0.0.1:8/x/api-ws/v1/realtime?model=qwen3-asr-flash-realtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(qwen_realtime_ws_url(c.base, " qwen3-asr-flash-realtime\t"), c.url) << c.base;
  EXPECT_EQ(qwen_realtime_ws_url("", "m", "wss://origin.test"), "wss://origin.test/api-ws/v1/realtime?model=m");
}

TEST(QwenRealtime, ClientEvents) {
  const auto check = [](const std::string& json, std::string_view label, std::string_view before_id,
                        std::string_view after_id) {
    const std::string head = std::string(before_id) + R"("event_id":"event_)" + std::string(label) + "_";
    ASSERT_TRUE(json.starts_with(head)) << json;
    ASSERT_TRUE(json.ends_with(after_id)) << json;
    const std::string id = json.substr(head.size(), json.size() - head.size() - after_id.size());
    const auto uuid = base::Uuid::parse(id);
    ASSERT_TRUE(uuid.has_value()) << id;
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(uuid->to_string(), id);
  };
  check(qwen_session_update_payload(16000), "session_update", "{",
        R"(","session":{"input_audio_format":"pcm","modalities":["text"],"sample_rate":16000,"turn_detection":null},)"
        R"("type":"session.update"})");
  const std::uint8_t pcm[] = {0xFF, 0x3F, 0x01, 0xC0, 0xFB};
  check(qwen_append_audio_payload(pcm), "audio_append", R"({"audio":"/z8BwPs=",)", R"(","type":"input_audio_buffer.append"})");
  check(qwen_commit_payload(), "audio_commit", "{", R"(","type":"input_audio_buffer.commit"})");
  check(qwen_finish_payload(), "session_finish", "{", R"(","type":"session.finish"})");
  EXPECT_NE(qwen_commit_payload(), qwen_commit_payload());  // a fresh id every time
}

TEST(QwenRealtime, ReadsServerEvents) {
  const struct {
    const char* json;
    QwenAsrEvent expected;
  } cases[] = {
      {R"({"type":"conversation.item.input_audio_transcription.text","text":"he","stash":"llo"})", {Kind::Partial, "hello"}},
      {R"({"type":"conversation.item.input_audio_transcription.text","stash":"st"})", {Kind::Partial, "st"}},
      {R"({"type":"conversation.item.input_audio_transcription.text","text":1})", {Kind::Ignored, ""}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"done."})", {Kind::Final, "done."}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":""})", {Kind::Ignored, ""}},
      {R"({"type":"session.finished"})", {Kind::Finished, ""}},
      {R"({"type":"error","error":{"code":"InvalidParameter","message":"bad rate"}})", {Kind::Error, "InvalidParameter bad rate"}},
      {R"({"type":"error","code":"Throttled","message":"slow down"})", {Kind::Error, "Throttled slow down"}},
      {R"({"type":"error","error":{"code":""},"message":"top"})", {Kind::Error, "top"}},
      {R"({"type":"error","message":""})", {Kind::Error, ""}},
      {R"({"type":"error"})", {Kind::Error, "Qwen-ASR realtime error"}},
      {R"({"type":"session.created"})", {Kind::Ignored, ""}},
      {R"({"type":null})", {Kind::Ignored, ""}},
      {R"("text")", {Kind::Ignored, ""}},
  };
  for (const auto& c : cases) {
    auto event = parse_qwen_asr_event(c.json);
    ASSERT_TRUE(event.has_value()) << c.json;
    EXPECT_EQ(*event, c.expected) << c.json;
  }
  auto bad = parse_qwen_asr_event("{\"type\":");
  ASSERT_FALSE(bad.has_value());
  expect_display(bad.error().display(), "protocol error: parse Qwen-ASR realtime event: ");
}

constexpr const char* kCompleted = R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello world"})";
constexpr const char* kRunning =
    R"({"type":"conversation.item.input_audio_transcription.text","text":"hello","stash":" wor"})";
constexpr const char* kFinished = R"({"type":"session.finished"})";

class QwenSession : public ::testing::Test {
 protected:
  static std::unique_ptr<ScriptedJsonWsServer> server() {
    auto s = ScriptedJsonWsServer::start({JsonWsProtocol::QwenRealtime, std::nullopt, std::nullopt});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  static AlibabaProvider provider_for(const ScriptedJsonWsServer& s, std::string key = "qw-key") {
    return AlibabaProvider::new_with_proxy(std::move(key), s.http_url("/compatible-mode/v1/"),
                                           " qwen3-asr-flash-realtime ", std::nullopt);
  }
  base::rt::Runtime rt_{test_support::small_runtime()};
};

TEST_F(QwenSession, DeclaresAppendsCommitsAndFinishes) {
  auto s = server();
  s->set_script({WaitMessages{2}, SendText{kRunning}, SendBinary{"\x01"}, WaitAudioEnd{}, SendText{kCompleted},
                 SendText{kFinished}});
  const Turn turn = test_support::run_turn(rt_, provider_for(*s), {{0.5f, -0.5f}, {}, {-1.5f}});
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Partial{"hello wor"}, Final{"hello world"}}));
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->audio(), pcm_of({0.5f, -0.5f}) + pcm_of({-1.5f}));
  EXPECT_EQ(s->messages().size(), 5u);  // declaration, two appends, commit, finish
  const auto hs = s->handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer qw-key");
  EXPECT_EQ(hs[0].header("OpenAI-Beta"), "realtime=v1");
  EXPECT_TRUE(s->wait_for_ended(1, std::chrono::seconds(10)));
  EXPECT_TRUE(s->client_sent_close());
}

TEST_F(QwenSession, EndingsAndFailures) {
  const struct {
    const char* name;
    std::vector<WsAction> script;
    std::vector<AudioChunk> audio;
    bool hold_audio;
    const char* display;  // nullptr: success
    Events events;
  } cases[] = {
      {"error event", {WaitMessages{2}, SendText{R"({"type":"error","error":{"code":"Bad","message":"audio"}})"}},
       {{0.1f}}, true, "upstream returned error: 500 Bad audio", {}},
      {"malformed event", {WaitMessages{1}, SendText{"[1,"}}, {}, true, "protocol error: parse Qwen-ASR realtime event: ", {}},
      {"close after audio, before session.finished", {WaitAudioEnd{}, SendText{kRunning}, SendClose{}}, {{0.1f}}, false,
       "connection error: closed before the final result", {Partial{"hello wor"}}},
      {"dropped after audio", {WaitMessages{2}, DropConnection{}}, {{0.1f}}, true, "", {}},
      {"close before any audio", {WaitMessages{1}, SendClose{}}, {}, true, nullptr, {}},
      {"close when the session ends", {WaitAudioEnd{}, SendText{kCompleted}, SendClose{}}, {}, false,
       nullptr, {Final{"hello world"}}},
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

TEST_F(QwenSession, RefusesABadKeyBeforeConnecting) {
  auto s = server();
  const Turn turn = test_support::run_turn(rt_, provider_for(*s, "k\x7F"), {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().display(), "connection error: auth header: failed to parse header value");
  EXPECT_TRUE(s->handshakes().empty());
}

}  // namespace
}  // namespace kivo_voice_provider::alibaba::qwen_asr_realtime
