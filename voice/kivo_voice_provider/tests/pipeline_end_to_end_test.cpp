// Dictation pipelines over the xAI, DashScope task, Qwen realtime and OpenAI upload
// providers, each against its scripted loopback server: the turn's final text is the
// server's.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"
#include "base/runtime/clock.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_pipeline/pipelines/dictation.h"
#include "kivo_voice_provider/cloud_vendor.h"
#include "kivo_voice_provider/testing/json_ws_server.h"

namespace kivo_voice_provider {
namespace {

namespace vp = kivo_voice_pipeline;
using namespace kivo_voice_provider::testing;
using cloud_vendor::CloudProviderSettings;

// A runtime whose clock stands still, so the commit waits for the final however slow
// the machine is.
struct ManualRuntime {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{[this] {
    base::rt::RuntimeOptions options;
    options.worker_threads = 2;
    options.clock = clock;
    return options;
  }()};
};

// One dictation turn of a few frames through the whole pipeline, built from its
// recognition configuration as the application builds it; the turn's final text.
std::optional<std::string> dictate(const CloudProviderSettings& settings) {
  kivo_voice_engine::CloudAsrConfig cloud;
  cloud.vendor = settings.vendor;
  cloud.base_url = settings.base_url;
  cloud.api_key = settings.api_key;
  cloud.model = settings.model;
  cloud.language = settings.language;
  cloud.proxy = settings.proxy;
  cloud.sample_rate = settings.sample_rate;
  ManualRuntime m;
  auto p = vp::pipelines::DictationPipeline::spawn_configured(m.rt, {}, kivo_voice_engine::AsrConfig(cloud));
  EXPECT_TRUE(p.blocking_send(vp::command::StartTurn{}).has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(p.blocking_send(vp::command::Audio{vp::AudioFrame{"local", std::vector<float>(1600, 0.1f), 16000, 1}})
                    .has_value());
  }
  EXPECT_TRUE(p.blocking_send(vp::command::Commit{}).has_value());
  std::optional<std::string> final_text;
  while (auto e = p.blocking_next_event()) {
    if (auto* f = std::get_if<vp::event::AsrTurnFinal>(&*e)) final_text = f->text;
    if (std::holds_alternative<vp::event::TurnEnded>(*e)) break;
  }
  EXPECT_TRUE(p.blocking_send(vp::command::Shutdown{}).has_value());
  while (p.blocking_next_event()) {
  }
  EXPECT_TRUE(p.blocking_join().has_value());
  return final_text;
}

std::unique_ptr<ScriptedJsonWsServer> json_server(JsonWsProtocol protocol, std::vector<WsAction> script) {
  auto s = ScriptedJsonWsServer::start({protocol, std::nullopt, std::nullopt});
  EXPECT_TRUE(s.has_value());
  (*s)->set_script(std::move(script));
  return std::move(*s);
}

TEST(DictationEndToEnd, Xai) {
  auto s = json_server(JsonWsProtocol::Xai, {SendText{R"({"type":"transcript.created"})"}, WaitAudioEnd{},
                                             SendText{R"({"type":"transcript.done","text":"from xai"})"}});
  EXPECT_EQ(dictate({"xai", s->http_url("/v1"), "k", "", std::nullopt, std::nullopt, 16000}), "from xai");
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->audio().size(), 3u * 1600 * 2);
}

TEST(DictationEndToEnd, DashScopeTask) {
  auto s = json_server(JsonWsProtocol::DashScopeTask,
                       {WaitMessages{1}, SendText{R"({"header":{"event":"task-started"}})"}, WaitAudioEnd{},
                        SendText{R"({"header":{"event":"sentence-end"},"payload":{"output":{"text":"from dashscope"}}})"},
                        SendText{R"({"header":{"event":"task-finished"}})"}});
  EXPECT_EQ(dictate({"dashscope", s->http_url(), "k", "paraformer-realtime-v2", std::nullopt, std::nullopt, 16000}),
            "from dashscope");
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->audio().size(), 3u * 1600 * 2);
}

TEST(DictationEndToEnd, QwenRealtime) {
  auto s = json_server(
      JsonWsProtocol::QwenRealtime,
      {WaitAudioEnd{},
       SendText{R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"from qwen"})"},
       SendText{R"({"type":"session.finished"})"}});
  EXPECT_EQ(dictate({"aliyun", s->http_url(), "k", "qwen3-asr-flash-realtime", std::nullopt, std::nullopt, 16000}),
            "from qwen");
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
  EXPECT_EQ(s->audio().size(), 3u * 1600 * 2);
}

TEST(DictationEndToEnd, OpenAiUpload) {
  auto s = base::http::testing::ScriptedServer::start();
  ASSERT_TRUE(s.has_value());
  (*s)->add_reply(base::http::testing::Reply::response(200, R"({"text":"from openai"})"));
  EXPECT_EQ(dictate({"openai", (*s)->url("/v1"), "k", "", std::nullopt, std::nullopt, 16000}), "from openai");
  EXPECT_EQ((*s)->requests().size(), 1u);
}

}  // namespace
}  // namespace kivo_voice_provider
