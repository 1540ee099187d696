#include "kivo_voice_provider/volcengine/ws_asr.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log/testing/capture_sink.h"
#include "base/uuid.h"
#include "kivo_voice_provider/testing/scripted_proxy.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "test_support.h"

namespace kivo_voice_provider::volcengine::ws_asr {
namespace {

namespace asio = boost::asio;
using namespace kivo_voice_provider::testing;
using types::Final;
using types::Partial;
using Events = std::vector<AsrStreamEvent>;

TEST(EnableNonstream, FollowsTheEndpointPath) {
  const struct {
    const char* endpoint;
    bool expected;
  } cases[] = {
      {"wss://h/api/v3/sauc/bigmodel", false},        {"wss://h/api/v3/sauc/bigmodel/", false},
      {"wss://h/api/v3/sauc/bigmodel?x=1", false},    {"wss://h/api/v3/sauc/bigmodel#f", false},
      {"wss://h/api/v3/sauc/bigmodel_async", true},   {"wss://h/proxy/asr/ws", true},
  };
  for (const auto& c : cases) EXPECT_EQ(enable_nonstream_for(c.endpoint), c.expected) << c.endpoint;
}

struct ResultFixture : ::testing::Test {
  ResultFixture() {
    auto [tx, rx] = base::rt::unbounded_channel<AsrStreamEvent>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  Events drain() {
    Events out;
    while (auto e = rx_->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  static asr_protocol::AsrUtterance utt(std::string text, bool definite, std::int64_t start = 0, std::int64_t end = 0) {
    return {std::move(text), start, end, {}, definite};
  }
  void emit(std::vector<asr_protocol::AsrUtterance> utterances, bool last = false) {
    state_.emit(asr_protocol::AsrResult{"", std::move(utterances), std::nullopt}, last, *tx_);
  }
  ws_asr_result::VolcanoAsrResultState state_;
  std::optional<traits::EventSender> tx_;
  std::optional<base::rt::Receiver<AsrStreamEvent>> rx_;
};

TEST_F(ResultFixture, FinalsOncePerUtteranceThenOnePartial) {
  emit({utt(" A ", false, 0, 100)});
  EXPECT_EQ(drain(), (Events{Partial{"A"}}));
  emit({utt("A", true, 0, 100), utt("B", false, 100, 200)});
  EXPECT_EQ(drain(), (Events{Final{"A"}, Partial{"B"}}));
  emit({utt("A", true, 0, 100), utt("B", false, 100, 200)});
  EXPECT_EQ(drain(), Events{});  // same final key, same partial
  emit({utt("A", true, 0, 150), utt("  ", false)});
  EXPECT_EQ(drain(), (Events{Final{"A"}}));  // other times: a new utterance; the final clears the partial
  EXPECT_EQ(state_.last_partial(), "");
  emit({utt("B", false, 100, 200)});
  EXPECT_EQ(drain(), (Events{Partial{"B"}}));  // sent again after being cleared
  emit({utt("A", true, 0, 100)}, true);
  EXPECT_EQ(drain(), (Events{Final{"B"}}));  // last response, nothing new: the partial is flushed
  EXPECT_TRUE(state_.emitted_any());
}

TEST_F(ResultFixture, TextWithoutUtterances) {
  state_.emit({" hello ", {}, std::nullopt}, false, *tx_);
  state_.emit({"hello", {}, std::nullopt}, false, *tx_);
  state_.emit({"   ", {}, std::nullopt}, true, *tx_);
  state_.emit({"hello world", {}, std::nullopt}, true, *tx_);
  EXPECT_EQ(drain(), (Events{Partial{"hello"}, Final{"hello world"}}));
  EXPECT_EQ(state_.last_partial(), "");
}

TEST_F(ResultFixture, ServerBinaryMessages) {
  const auto bytes = [](const std::string& s) {
    return asr_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string error = error_frame(45000001, "bad");
  auto failed = handle_server_binary(bytes(error), state_, *tx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "protocol error: ASR error: code=45000001, msg=bad");

  const std::string unreadable = full_response_frame("{nope", 2);
  auto bad_json = handle_server_binary(bytes(unreadable), state_, *tx_);
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(bad_json.error().display().starts_with("protocol error: parse ASR response JSON: ")) << bad_json.error().display();

  const std::string last_empty = raw_response_frame(0x92, "");
  EXPECT_EQ(handle_server_binary(bytes(last_empty), state_, *tx_), true);
  const std::string other = std::string("\x11\xB0\x10\x00", 4);
  EXPECT_EQ(handle_server_binary(bytes(other), state_, *tx_), false);
  const std::string text = full_response_frame(R"({"result":{"text":"hi"}})", -3);
  EXPECT_EQ(handle_server_binary(bytes(text), state_, *tx_), true);
  EXPECT_EQ(drain(), (Events{Final{"hi"}}));
}

// A Volcano session against the scripted server.
class Session : public ::testing::Test {
 protected:
  struct Turn {
    ProviderResult<void> result;
    Events events;
  };

  // Queues `chunks`, closes the audio unless `hold_audio`, and runs one session.
  Turn run_turn(const VolcanoAsrConfig& config, std::vector<AudioChunk> chunks, bool hold_audio = false,
                types::StreamingAsrOptions options = {}) {
    auto [audio_tx, audio_rx] = base::rt::channel<AudioChunk>(64);
    for (auto& chunk : chunks) EXPECT_TRUE(audio_tx.try_send(std::move(chunk)).has_value());
    std::optional<base::rt::Sender<AudioChunk>> held;
    if (hold_audio) held.emplace(std::move(audio_tx));
    {
      auto drop = std::move(audio_tx);
    }
    auto [events_tx, events_rx] = base::rt::unbounded_channel<AsrStreamEvent>();
    VolcengineWsAsr provider(config);
    Turn turn{rt_.block_on(provider.recognize_streaming(std::move(audio_rx), std::move(events_tx), std::move(options))),
              {}};
    while (auto e = events_rx.try_recv()) turn.events.push_back(std::move(*e));
    return turn;
  }

  static VolcanoAsrConfig direct_config(const ScriptedVolcanoServer& server) {
    VolcanoAsrConfig config;
    config.endpoint_url = server.url();
    config.access_key = "ak-1";
    config.app_key = "app-1";
    return config;
  }

  static std::vector<AudioChunk> seven_chunks() { return std::vector<AudioChunk>(7, AudioChunk(1000, 0.25f)); }

  static std::vector<Action> two_results_then_close() {
    return {WaitFrames{4},
            SendBinary{full_response_frame(R"({"result":{"text":"A","utterances":[{"text":"A","start_time":0,"end_time":500}]}})", 2)},
            SendBinary{full_response_frame(
                R"({"result":{"utterances":[{"text":"A","start_time":0,"end_time":500,"definite":true},{"text":"B","start_time":500,"end_time":900}]}})",
                3)},
            SendClose{}};
  }

  void expect_main_road(const ScriptedVolcanoServer& server, const Turn& turn) {
    ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
    EXPECT_EQ(turn.events, (Events{Partial{"A"}, Final{"A"}, Partial{"B"}, Final{"B"}}));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].payload,
              R"({"user":{"uid":"kivo_voice"},"audio":{"format":"pcm","rate":16000,"language":"zh-CN","bits":16,)"
              R"("channel":1,"codec":"pcm"},"request":{"model_name":"bigmodel","enable_itn":true,)"
              R"("enable_punctuation":true,"show_utterances":true,"enable_nonstream":true,"result_type":"full"}})");
    const std::pair<std::int32_t, std::size_t> expected[] = {{2, 6400}, {3, 6400}, {-4, 1200}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i + 1].sequence, expected[i].first);
      EXPECT_EQ(frames[i + 1].payload.size(), expected[i].second);
    }
    EXPECT_EQ(frames[1].payload.substr(0, 2), std::string("\xFF\x1F", 2));  // 0.25 * 32767 = 8191
  }

  base::rt::Runtime rt_{test_support::small_runtime()};
};

TEST_F(Session, StreamsPacketsAndFlushesTheLastPartial) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script(two_results_then_close());
  const Turn turn = run_turn(direct_config(**server), seven_chunks());
  expect_main_road(**server, turn);

  const auto hs = (*server)->handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(hs[0].header("X-Api-Access-Key"), "ak-1");
  EXPECT_EQ(hs[0].header("X-Api-App-Key"), "app-1");
  EXPECT_EQ(hs[0].header("X-Api-Resource-Id"), "volc.bigasr.sauc.duration");
  EXPECT_FALSE(hs[0].header("Authorization").has_value());
  const auto id = base::Uuid::parse(hs[0].header("X-Api-Connect-Id").value_or(""));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->to_string(), *hs[0].header("X-Api-Connect-Id"));
}

// The system's own cloud service: only the connect id and the trimmed bearer token go
// in the handshake; no log line carries the token or the dictated text at info.
TEST_F(Session, CloudConfigurationSendsOnlyTheBearerAndKeepsTextOutOfInfoLogs) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitLast{},
                         SendBinary{full_response_frame(R"({"result":{"utterances":[{"text":"secret words","definite":true}]}})", 2)},
                         SendBinary{full_response_frame(R"({"result":{"utterances":[{"text":"private tail"}]}})", 3)},
                         SendClose{}});
  VolcanoAsrConfig config;
  config.endpoint_url = (*server)->url("/proxy/asr/ws?session=abc");
  config.access_key = "  ";
  config.app_key = "";
  config.resource_id = "";
  config.bearer_token = "  tok-123\t";
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::info);
  const Turn turn = run_turn(config, {AudioChunk(10, 0.0f)});
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Final{"secret words"}, Partial{"private tail"}, Final{"private tail"}}));

  const auto hs = (*server)->handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].header("Authorization"), "Bearer tok-123");
  for (const char* absent : {"X-Api-Access-Key", "X-Api-App-Key", "X-Api-Resource-Id"}) {
    EXPECT_FALSE(hs[0].header(absent).has_value()) << absent;
  }
  EXPECT_TRUE(hs[0].header("X-Api-Connect-Id").has_value());

  EXPECT_TRUE(sink.contains("Volcano ASR segment final: 12 chars"));
  EXPECT_TRUE(sink.contains("Volcano ASR final: 12 chars"));
  EXPECT_TRUE(sink.contains("Volcano ASR: handshake ok, status=101"));
  for (const auto& line : sink.lines()) {
    for (const char* hidden : {"tok-123", "secret words", "private tail", "session=abc"}) {
      EXPECT_EQ(line.message.find(hidden), std::string::npos) << line.message;
    }
  }
}

TEST_F(Session, EmptyTurnSendsOneEmptyLastPacket) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitLast{}, SendClose{}});
  base::log::testing::CaptureSink sink;
  const Turn turn = run_turn(direct_config(**server), {});
  ASSERT_TRUE(turn.result.has_value());
  EXPECT_TRUE(turn.events.empty());
  const auto frames = (*server)->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].sequence, -2);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_TRUE(sink.contains("Volcano ASR: session ended with no result"));
  EXPECT_TRUE((*server)->wait_for_ended(1, std::chrono::seconds(10)));
  EXPECT_TRUE((*server)->client_sent_close());
}

TEST_F(Session, ErrorFrameWhileStreamingEndsTheTurnWithItsText) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitFrames{2},
                         SendBinary{full_response_frame(R"({"result":{"utterances":[{"text":"half"}]}})", 2)},
                         SendBinary{error_frame(45000001, "bad")}});
  const Turn turn = run_turn(direct_config(**server), {AudioChunk(3200, 0.1f)}, /*hold_audio=*/true);
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().display(), "protocol error: ASR error: code=45000001, msg=bad");
  EXPECT_EQ(turn.events, (Events{Partial{"half"}}));  // no flush after an error
}

// A failure after the last packet ends the session with the failure: the last partial
// was never the service's final result and is not sent as one.
TEST_F(Session, ErrorsAfterTheLastPacketEndTheSessionWithoutAFinal) {
  const std::pair<std::string, std::string> cases[] = {
      {error_frame(45000001, "bad"), "protocol error: ASR error: code=45000001, msg=bad"},
      {full_response_frame("[1,", 9), "protocol error: parse ASR response JSON: "}};
  for (const auto& [bad, error] : cases) {
    SCOPED_TRACE(error);
    auto server = ScriptedVolcanoServer::start();
    ASSERT_TRUE(server.has_value());
    (*server)->set_script({WaitLast{}, SendBinary{full_response_frame(R"({"result":{"text":"kept"}})", 2)},
                           SendBinary{bad}, WaitFrames{std::size_t{1} << 30}});
    base::log::testing::CaptureSink sink;
    const Turn turn = run_turn(direct_config(**server), {AudioChunk(100, 0.1f)});
    ASSERT_FALSE(turn.result.has_value());
    EXPECT_EQ(turn.result.error().display().rfind(error, 0), 0u) << turn.result.error().display();
    EXPECT_EQ(turn.events, (Events{Partial{"kept"}}));
    EXPECT_TRUE(sink.contains("Volcano ASR drain error: " + error));
    EXPECT_TRUE((*server)->wait_for_ended(1, std::chrono::seconds(10)));
  }
}

// A service that never sends its last response after the last packet: the session ends
// after the drain's bound with what was recognised, and closes its connection.
TEST_F(Session, AServiceStalledAfterTheLastPacketEndsTheSessionWithItsText) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitLast{}, SendBinary{full_response_frame(R"({"result":{"text":"kept"}})", 2)},
                         WaitFrames{std::size_t{1} << 30}});
  base::log::testing::CaptureSink sink;
  const auto started = std::chrono::steady_clock::now();
  const Turn turn = run_turn(direct_config(**server), {AudioChunk(100, 0.1f)});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Partial{"kept"}, Final{"kept"}}));
  EXPECT_TRUE(sink.contains("Volcano ASR: no final result within 10000 ms of the last packet"));
  EXPECT_TRUE((*server)->wait_for_ended(1, std::chrono::seconds(20)));
}

TEST_F(Session, SkipsMalformedAndOversizedServerMessages) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  const std::string bomb_json(asr_protocol::kMaxDecompressedBytes + 16, ' ');
  (*server)->set_script({WaitFrames{1}, SendBinary{std::string("\x11\x90", 2)}, SendBinary{std::string("\x11\xB0\x10\x00", 4)},
                         SendBinary{full_response_frame(bomb_json, 2)}, SendText{"ignored"},
                         SendBinary{full_response_frame(R"({"result":{"text":"X"}})", 3)},
                         SendBinary{std::string(ws_connect::kMaxMessageBytes + 1, '\0')}});
  base::log::testing::CaptureSink sink;
  base::log::set_level(base::log::Level::debug);
  const Turn turn = run_turn(direct_config(**server), {}, /*hold_audio=*/true);
  base::log::set_level(base::log::Level::info);
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Partial{"X"}, Final{"X"}}));
  EXPECT_TRUE(sink.contains("Volcano ASR: ignoring malformed server frame"));
  EXPECT_TRUE(sink.contains("Volcano ASR: ignoring server message type 11"));
  EXPECT_TRUE(sink.contains("ASR WebSocket frame error: "));
}

TEST_F(Session, SendsTheRecognitionContext) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitLast{}, SendClose{}});
  types::StreamingAsrOptions options;
  options.hotwords = types::AsrHotwords{{{"pipeline", 1, 2, std::nullopt}, {" ", 0, 0, std::nullopt}}, 0, 0};
  options.context_text_hints = {{"active_app", "Terminal"}};
  base::log::testing::CaptureSink sink;
  const Turn turn = run_turn(direct_config(**server), {}, false, options);
  ASSERT_TRUE(turn.result.has_value());
  const auto frames = (*server)->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].payload.find(
                R"("corpus":{"context":"{\"hotwords\":[{\"word\":\"pipeline\"}],\"text_hints\":[{\"kind\":\"active_app\",\"text\":\"Terminal\"}]}"})"),
            std::string::npos)
      << frames[0].payload;
  EXPECT_TRUE(sink.contains("Volcano ASR: sending recognition context hotwords=2 hints=1"));
}

TEST_F(Session, ConnectionFailuresComeFromTheConnector) {
  VolcanoAsrConfig config;
  config.endpoint_url = "https://not-a-websocket/";
  auto turn = run_turn(config, {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_TRUE(turn.result.error().display().starts_with("connection error: request build: URL error: "));

  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  config = direct_config(**server);
  config.app_key = "bad\rkey";
  turn = run_turn(config, {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().display(), "connection error: header: failed to parse header value");

  config = direct_config(**server);
  config.proxy = "socks5://127.0.0.1:1";
  turn = run_turn(config, {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::UnsupportedOperation);
}

// Abandoning the task closes the connection without a close message and sends
// nothing more.
TEST_F(Session, AbortedTurnDropsTheConnection) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitFrames{1}, SendBinary{full_response_frame(R"({"result":{"text":"partly"}})", 2)}});
  auto [audio_tx, audio_rx] = base::rt::channel<AudioChunk>(4);
  auto [events_tx, events_rx] = base::rt::unbounded_channel<AsrStreamEvent>();
  auto provider = std::make_shared<VolcengineWsAsr>(direct_config(**server));
  auto handle = rt_.spawn([](std::shared_ptr<VolcengineWsAsr> p, traits::AudioReceiver audio,
                             traits::EventSender events) -> asio::awaitable<ProviderResult<void>> {
    co_return co_await p->recognize_streaming(std::move(audio), std::move(events), {});
  }(provider, std::move(audio_rx), std::move(events_tx)));
  EXPECT_EQ(events_rx.blocking_recv(), std::optional<AsrStreamEvent>(Partial{"partly"}));
  handle.abort();
  EXPECT_TRUE(handle.blocking_join().error().is_aborted());
  EXPECT_TRUE((*server)->wait_for_ended(1, std::chrono::seconds(10)));
  EXPECT_FALSE((*server)->client_sent_close());
  EXPECT_EQ(events_rx.blocking_recv(), std::nullopt);  // the event sender went with the task
  EXPECT_TRUE(audio_tx.is_closed());
}

TEST_F(Session, ProviderContract) {
  VolcengineWsAsr provider(VolcanoAsrConfig{});
  EXPECT_EQ(provider.connection_mode(), types::AsrConnectionMode::PerSession);
  EXPECT_TRUE(rt_.block_on(provider.shutdown()).has_value());
  EXPECT_EQ(provider.config().endpoint_url, "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(provider.config().language, "zh-CN");
}

// The same turn over wss through Debian's tinyproxy with Basic authentication.
TEST_F(Session, WorksThroughTinyproxyOverWss) {
  if (!TinyProxy::binary()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  auto trusted = test_support::TrustedPki::make();
  test_support::ScopedEnv env("SSL_CERT_FILE", trusted.ca_file.string());
  auto server = ScriptedVolcanoServer::start(
      {.tls = base::http::testing::ServerTls{trusted.pki.server.cert_pem, trusted.pki.server.key_pem},
       .refuse_status = std::nullopt});
  ASSERT_TRUE(server.has_value());
  (*server)->set_script(two_results_then_close());
  auto proxy = TinyProxy::start("kivo", "s3cret");
  ASSERT_TRUE(proxy.has_value()) << proxy.error();

  VolcanoAsrConfig config = direct_config(**server);
  config.proxy = "http://kivo:wrong@127.0.0.1:" + std::to_string((*proxy)->port());
  const Turn refused = run_turn(config, seven_chunks());
  ASSERT_FALSE(refused.result.has_value());
  // tinyproxy refuses wrong credentials with 401 in its status line.
  EXPECT_TRUE(refused.result.error().display().starts_with("connection error: proxy CONNECT failed: HTTP/1.0 401 "))
      << refused.result.error().display();

  config.proxy = (*proxy)->url();
  const Turn turn = run_turn(config, seven_chunks());
  expect_main_road(**server, turn);
}

}  // namespace
}  // namespace kivo_voice_provider::volcengine::ws_asr
