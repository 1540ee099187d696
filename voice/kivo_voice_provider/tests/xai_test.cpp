#include "kivo_voice_provider/xai.h"

#include <gtest/gtest.h>

#include "kivo_voice_provider/testing/json_ws_server.h"
#include "kivo_voice_provider/testing/scripted_proxy.h"
#include "kivo_voice_provider/xai/protocol.h"
#include "test_support.h"

namespace kivo_voice_provider::xai {
namespace {

using namespace kivo_voice_provider::testing;
using kivo_voice_provider::types::Final;
using kivo_voice_provider::types::Partial;
using test_support::pcm_of;
using test_support::Turn;
using Events = std::vector<AsrStreamEvent>;

TEST(XaiUrl, KeyTermsAndQuery) {
  StreamingAsrOptions options;
  options.hotwords = kivo_voice_provider::types::AsrHotwords{{{"a", 1, 2, std::nullopt}, {" b ", 0, 0, std::nullopt}, {"  ", 0, 0, std::nullopt}}, 0, 0};
  options.context_text_hints = {{"surface", "b"}, {"active_app", "a b&c"}, {"language_hint", "é*-._~"}};
  const auto terms = client::keyterms_from_options(options);
  EXPECT_EQ(terms, (client::KeyTerms{"a", "b", "a b&c", "é*-._~"}));

  client::XaiClient defaults{XaiVoiceConfig{}};
  EXPECT_EQ(defaults.stt_url({}), "wss://api.x.ai/v1/stt?sample_rate=16000&encoding=pcm&interim_results=true&language=en");
  XaiVoiceConfig config;
  config.api_base = "http://127.0.0.1:9//";
  config.sample_rate = 24000;
  config.interim_results = false;
  config.language = "zh-CN";
  EXPECT_EQ(client::XaiClient(config).stt_url(terms),
            "ws://127.0.0.1:9/stt?sample_rate=24000&encoding=pcm&interim_results=false&language=zh-CN"
            "&keyterm=a&keyterm=b&keyterm=a+b%26c&keyterm=%C3%A9*-._%7E");

  const struct {
    const char* base;
    const char* ws;
  } bases[] = {{"https://api.x.ai/v1/", "wss://api.x.ai/v1"}, {"http://h//", "ws://h"}, {"wss://h/x", "wss://h/x"}};
  for (const auto& b : bases) EXPECT_EQ(client::XaiClient::ws_base(b.base), b.ws) << b.base;
}

TEST(XaiEvents, ParsesEveryEventShape) {
  using protocol::XaiParsedEvent;
  const struct {
    const char* json;
    XaiParsedEvent expected;
  } ok[] = {
      {R"({"type":"transcript.partial","text":"he","is_final":true})", {Final{"he"}, false, false}},
      {R"({"type":"transcript.partial","text":"he"})", {Partial{"he"}, false, false}},
      {R"({"type":"transcript.partial"})", {Partial{""}, false, false}},
      {R"({"type":"transcript.done","text":"hello","duration":1.5,"speech_final":true,"extra":[1]})",
       {Final{"hello"}, false, true}},
      {R"({"type":"transcript.created","code":null})", {std::nullopt, true, false}},
      {R"({"type":"session.updated"})", {std::nullopt, false, false}},
      {R"({"type":""})", {std::nullopt, false, false}},
  };
  for (const auto& c : ok) {
    auto parsed = protocol::parse_transcript_event(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected) << c.json;
  }

  const struct {
    const char* json;
    const char* display;  // exact, or a prefix when it ends with ": "
  } failing[] = {
      {R"({"type":"error","error":{"code":"bad_audio","message":"nope"}})", "protocol error: xAI STT error bad_audio: nope"},
      {R"({"type":"error","code":"top","message":"msg","error":{"code":"inner","message":"other"}})",
       "protocol error: xAI STT error top: msg"},
      {R"({"type":"error","code":"only"})", "protocol error: xAI STT error only"},
      {R"({"type":"error","error":{"message":"just text"}})", "protocol error: xAI STT error: just text"},
      {R"({"type":"error"})", "protocol error: xAI STT error"},
      {R"({"type":"error","code":42})", "protocol error: xAI STT event parse: "},
      {R"({"type":"transcript.partial","text":null})", "protocol error: xAI STT event parse: "},
      {R"({"type":"transcript.partial","is_final":"yes"})", "protocol error: xAI STT event parse: "},
      {R"({"type":"a","type":"b"})", "protocol error: xAI STT event parse: "},
      {R"({"text":"no type"})", "protocol error: xAI STT event parse: "},
      {"not json", "protocol error: xAI STT event parse: "},
  };
  for (const auto& c : failing) {
    auto parsed = protocol::parse_transcript_event(c.json);
    ASSERT_FALSE(parsed.has_value()) << c.json;
    const std::string display = parsed.error().display();
    if (std::string_view(c.display).ends_with(": ")) {
      EXPECT_TRUE(display.starts_with(c.display) && display.size() > std::strlen(c.display)) << c.json << " -> " << display;
    } else {
      EXPECT_EQ(display, c.display) << c.json;
    }
    EXPECT_EQ(parsed.error().kind(), ProviderError::Kind::ProtocolError);
  }
}

class XaiStream : public ::testing::Test {
 protected:
  static XaiVoiceConfig config_for(const ScriptedJsonWsServer& server) {
    XaiVoiceConfig config;
    config.api_base = server.http_url("/v1/");
    config.api_key = "xai-key";
    return config;
  }
  static std::unique_ptr<ScriptedJsonWsServer> server(std::optional<base::http::testing::ServerTls> tls = {}) {
    auto s = ScriptedJsonWsServer::start({JsonWsProtocol::Xai, std::move(tls), std::nullopt});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  static std::vector<WsAction> main_script() {
    return {SendText{R"({"type":"transcript.partial","text":"early"})"},
            SendBinary{"\x01\x02"},
            SendText{R"({"type":"transcript.created"})"},
            WaitAudioEnd{},
            SendText{R"({"type":"transcript.partial","text":"hel"})"},
            SendText{R"({"type":"transcript.partial","text":"hello","is_final":true})"},
            SendText{R"({"type":"transcript.done","text":"world"})"}};
  }
  static std::vector<AudioChunk> chunks() { return {{0.5f, -0.5f}, {}, {1.5f, -1.5f, 0.25f}}; }

  void expect_main_road(const ScriptedJsonWsServer& s, const Turn& turn) {
    ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
    EXPECT_EQ(turn.events, (Events{Partial{"early"}, Partial{"hel"}, Final{"hello"}, Final{"world"}}));
    EXPECT_EQ(s.violations(), std::vector<std::string>{});
    // Queued before readiness, sent in order after it, then exactly one audio.done.
    EXPECT_EQ(s.audio(), pcm_of({0.5f, -0.5f}) + pcm_of({1.5f, -1.5f, 0.25f}));
    const auto messages = s.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_FALSE(messages[1].text);
    EXPECT_TRUE(messages[1].data.empty());  // an empty chunk is an empty binary message
    EXPECT_TRUE(messages[3].text);
    const auto hs = s.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, "/v1/stt?sample_rate=16000&encoding=pcm&interim_results=true&language=en&keyterm=Murmex");
    EXPECT_EQ(hs[0].header("Authorization"), "Bearer xai-key");
  }

  StreamingAsrOptions options() const {
    StreamingAsrOptions o;
    o.context_text_hints = {{"active_app", " Murmex "}};
    return o;
  }

  base::rt::Runtime rt_{test_support::small_runtime()};
};

TEST_F(XaiStream, HoldsAudioUntilCreatedAndEndsWithOneAudioDone) {
  auto s = server();
  s->set_script(main_script());
  const Turn turn = test_support::run_turn(rt_, XaiProvider(config_for(*s)), chunks(), false, options());
  expect_main_road(*s, turn);
}

TEST_F(XaiStream, EndingsAndFailures) {
  const struct {
    const char* name;
    std::vector<WsAction> script;
    bool hold_audio;
    const char* display;  // nullptr: success; a prefix when it ends with ": "
    Events events;
  } cases[] = {
      {"close before created", {SendClose{}}, true, "connection error: xAI STT stream closed before ready", {}},
      {"done before created",
       {SendText{R"({"type":"transcript.done","text":"x"})"}},
       true,
       "connection error: xAI STT stream closed before ready",
       {Final{"x"}}},
      {"error event",
       {SendText{R"({"type":"transcript.created"})"}, SendText{R"({"type":"error","code":"c1","message":"bad"})"}},
       true,
       "protocol error: xAI STT error c1: bad",
       {}},
      {"malformed event",
       {SendText{R"({"type":"transcript.partial","text":"a"})"}, SendText{"{oops"}},
       true,
       "protocol error: xAI STT event parse: ",
       {Partial{"a"}}},
      {"close after audio, before done",
       {SendText{R"({"type":"transcript.created"})"}, WaitMessages{1},
        SendText{R"({"type":"transcript.partial","text":"lost"})"}, SendClose{}},
       true,
       "connection error: closed before the final result",
       {Partial{"lost"}}},
      {"dropped after audio",
       {SendText{R"({"type":"transcript.created"})"}, WaitMessages{1}, DropConnection{}},
       true,
       "",
       {}},
      {"close after an empty turn", {SendText{R"({"type":"transcript.created"})"}, WaitAudioEnd{}, SendClose{}}, false, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server();
    s->set_script(c.script);
    std::vector<AudioChunk> audio;
    if (c.hold_audio) audio = {{0.1f, 0.2f}};
    const Turn turn = test_support::run_turn(rt_, XaiProvider(config_for(*s)), audio, c.hold_audio);
    EXPECT_EQ(turn.events, c.events);
    EXPECT_EQ(s->violations(), std::vector<std::string>{});
    if (c.display == nullptr) {
      EXPECT_TRUE(turn.result.has_value()) << turn.result.error().display();
      continue;
    }
    ASSERT_FALSE(turn.result.has_value());
    const std::string display = turn.result.error().display();
    if (std::string_view(c.display).empty()) {
      // A dropped connection fails a send or a read, whichever notices first.
    } else if (std::string_view(c.display).ends_with(": ")) {
      EXPECT_TRUE(display.starts_with(c.display)) << display;
    } else {
      EXPECT_EQ(display, c.display);
    }
    // The sending task stops with the stream: the producer sees its channel closed.
    EXPECT_TRUE(turn.producer_saw_close);
  }
}

// Abandoning the stream stops the sending task too: the connection goes, and the
// producer sees its channel closed.
TEST_F(XaiStream, AbandonedStreamStopsItsSender) {
  auto s = server();
  s->set_script({SendText{R"({"type":"transcript.created"})"}, WaitMessages{1},
                 SendText{R"({"type":"transcript.partial","text":"partly"})"}});
  auto [audio_tx, audio_rx] = base::rt::channel<AudioChunk>(4);
  ASSERT_TRUE(audio_tx.try_send(AudioChunk{0.1f}).has_value());
  auto [events_tx, events_rx] = base::rt::unbounded_channel<AsrStreamEvent>();
  auto provider = std::make_shared<XaiProvider>(config_for(*s));
  auto handle = rt_.spawn([](std::shared_ptr<XaiProvider> p, traits::AudioReceiver audio,
                             traits::EventSender events) -> boost::asio::awaitable<ProviderResult<void>> {
    co_return co_await p->recognize_streaming(std::move(audio), std::move(events), {});
  }(provider, std::move(audio_rx), std::move(events_tx)));
  EXPECT_EQ(events_rx.blocking_recv(), std::optional<AsrStreamEvent>(Partial{"partly"}));
  handle.abort();
  EXPECT_TRUE(handle.blocking_join().error().is_aborted());
  EXPECT_TRUE(s->wait_for_ended(1, std::chrono::seconds(10)));
  EXPECT_TRUE(test_support::eventually([&] { return audio_tx.is_closed(); }));
  EXPECT_EQ(events_rx.blocking_recv(), std::nullopt);
  EXPECT_EQ(s->violations(), std::vector<std::string>{});
}

TEST_F(XaiStream, ConnectFailures) {
  XaiVoiceConfig config;
  config.api_base = "http://127.0.0.1:1/v1";
  config.api_key = "line\nfeed";
  Turn turn = test_support::run_turn(rt_, XaiProvider(config), {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().display(), "connection error: auth header: failed to parse header value");

  auto s = ScriptedJsonWsServer::start({JsonWsProtocol::Xai, std::nullopt, 401});
  ASSERT_TRUE(s.has_value());
  turn = test_support::run_turn(rt_, XaiProvider(config_for(**s)), {{0.1f}}, true);
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::ConnectionError);
  EXPECT_TRUE(turn.producer_saw_close);
}

TEST_F(XaiStream, ProviderContract) {
  XaiProvider provider{XaiVoiceConfig{}};
  EXPECT_EQ(provider.connection_mode(), AsrConnectionMode::PerSession);
  EXPECT_TRUE(rt_.block_on(provider.shutdown()).has_value());
  const auto& c = provider.client().config();
  EXPECT_EQ(c.api_base, "https://api.x.ai/v1");
  EXPECT_EQ(c.language, "en");
  EXPECT_EQ(c.voice, "eve");
  EXPECT_EQ(c.audio_format, "pcm");
  EXPECT_EQ(c.sample_rate, 16000u);
  EXPECT_TRUE(c.interim_results);
}

// The same stream over wss through Debian's tinyproxy with Basic authentication.
TEST_F(XaiStream, WorksThroughTinyproxyOverWss) {
  if (!TinyProxy::binary()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  auto trusted = test_support::TrustedPki::make();
  test_support::ScopedEnv env("SSL_CERT_FILE", trusted.ca_file.string());
  auto s = server(base::http::testing::ServerTls{trusted.pki.server.cert_pem, trusted.pki.server.key_pem});
  s->set_script(main_script());
  auto proxy = TinyProxy::start("kivo", "s3cret");
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  XaiVoiceConfig config = config_for(*s);
  ASSERT_TRUE(config.api_base.starts_with("https://"));
  config.proxy = (*proxy)->url();
  const Turn turn = test_support::run_turn(rt_, XaiProvider(config), chunks(), false, options());
  expect_main_road(*s, turn);
}

}  // namespace
}  // namespace kivo_voice_provider::xai
