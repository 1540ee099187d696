#include "kivo_voice_provider/openai.h"

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"
#include "base/log/testing/capture_sink.h"
#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/google.h"
#include "kivo_voice_provider/testing/multipart.h"
#include "test_support.h"

namespace kivo_voice_provider::openai {
namespace {

using namespace kivo_voice_provider::testing;
using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using kivo_voice_provider::types::Final;
using test_support::pcm_of;
using test_support::Turn;
using Events = std::vector<AsrStreamEvent>;

TEST(OpenAiUpload, EndpointWavAndTemperature) {
  const struct {
    const char* base;
    const char* url;
  } urls[] = {{"https://api.openai.com/v1", "https://api.openai.com/v1/audio/transcriptions"},
              {"https://api.openai.com/v1///", "https://api.openai.com/v1/audio/transcriptions"},
              {"http://h/x/audio/transcriptions", "http://h/x/audio/transcriptions"}};
  for (const auto& u : urls) EXPECT_EQ(client::endpoint(u.base, client::kTranscriptionsPath), u.url) << u.base;

  const std::uint8_t pcm[] = {0xFF, 0x3F, 0x01, 0xC0};
  const std::string wav = client::wav_file(pcm, 16000);
  EXPECT_EQ(wav, std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3E\0\0\0\x7D\0\0\x02\0\x10\0data\x04\0\0\0", 44) +
                     std::string("\xFF\x3F\x01\xC0", 4));

  const struct {
    float value;
    const char* text;
  } temperatures[] = {{0.2f, "0.2"}, {1.0f, "1"}, {0.0f, "0"}, {1e-7f, "0.0000001"}, {123456789.0f, "123456790"}, {-1.5f, "-1.5"}, {0.7f, "0.7"}, {100.0f, "100"}};
  for (const auto& t : temperatures) EXPECT_EQ(client::temperature_text(t.value), t.text) << t.text;
}

class OpenAiStream : public ::testing::Test {
 protected:
  OpenAiStream() {
    auto s = ScriptedServer::start();
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  OpenAiVoiceConfig config() const {
    OpenAiVoiceConfig c;
    c.base_url = server_->url("/v1/");
    c.api_key = "sk-test";
    c.sample_rate = 16000;
    return c;
  }
  // The parts of the one upload the server received.
  std::vector<FormPart> uploaded_parts() const {
    const auto requests = server_->requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio/transcriptions");
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
    auto parts = parse_multipart(r.headers.get("Content-Type").value_or(""), r.body);
    EXPECT_TRUE(parts.has_value()) << parts.error();
    return parts.value_or(std::vector<FormPart>{});
  }
  static std::vector<std::string> names(const std::vector<FormPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name);
    return out;
  }

  base::rt::Runtime rt_{test_support::small_runtime()};
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(OpenAiStream, UploadsTheWholeUtteranceOnceAndSendsOneFinal) {
  server_->add_reply(Reply::response(200, R"({"text":" Hello there. ","language":"en","duration":1.5})",
                                     {{"Content-Type", "application/json"}}));
  const Turn turn = test_support::run_turn(rt_, OpenAiVoiceProvider(config()), {{0.5f, -0.5f}, {}, {1.5f}});
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Final{" Hello there. "}}));

  const auto parts = uploaded_parts();
  ASSERT_EQ(names(parts), (std::vector<std::string>{"file", "model", "response_format"}));
  EXPECT_EQ(parts[0].filename, "audio.wav");
  EXPECT_EQ(parts[0].content_type, std::nullopt);
  EXPECT_EQ(parts[1].data, "gpt-4o-transcribe");
  EXPECT_EQ(parts[2].data, "verbose_json");
  auto wav = parse_wav(parts[0].data);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sample_rate, 16000u);
  EXPECT_EQ(wav->byte_rate, 32000u);
  EXPECT_EQ(wav->block_align, 2);
  EXPECT_EQ(wav->bits_per_sample, 16);
  EXPECT_EQ(wav->data, pcm_of({0.5f, -0.5f, 1.5f}));
}

TEST_F(OpenAiStream, TranscribeWithEveryFieldAndSegments) {
  server_->add_reply(Reply::response(
      200, R"({"text":"a b","language":"english","duration":2.25,"segments":[{"start":0.5,"end":1,"text":"a"},)"
           R"({"id":7,"start":1,"end":2.25,"text":"b","avg_logprob":-0.1}],"usage":{}})"));
  const client::OpenAiVoiceClient client(config());
  std::vector<std::uint8_t> pcm{1, 0};
  std::string model = "whisper-1";
  auto result = rt_.block_on(client.transcribe(pcm, model, std::string("de"), std::string("Murmex"), 0.2f));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const types::Transcription expected{"a b", "english", 2.25, {{0, 0.5, 1, "a"}, {7, 1, 2.25, "b"}}};
  EXPECT_EQ(*result, expected);
  const auto parts = uploaded_parts();
  ASSERT_EQ(names(parts), (std::vector<std::string>{"file", "model", "response_format", "language", "prompt", "temperature"}));
  EXPECT_EQ(parts[1].data, "whisper-1");
  EXPECT_EQ(parts[3].data, "de");
  EXPECT_EQ(parts[4].data, "Murmex");
  EXPECT_EQ(parts[5].data, "0.2");
}

TEST_F(OpenAiStream, AnswersAndFailures) {
  const std::string too_long(client::kMaxResponseBytes + 1, ' ');
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* display;  // nullptr: success without events; a prefix when it ends with ": "
  } cases[] = {
      {"empty text", 200, R"({"text":""})", nullptr},
      {"401 with a JSON body", 401, R"({"error":{"message":"Incorrect API key"}})",
       R"(upstream returned error: 401 {"error":{"message":"Incorrect API key"}})"},
      {"500 with invalid UTF-8", 500, "bad \xFF byte", "upstream returned error: 500 bad \xEF\xBF\xBD byte"},
      {"no text", 200, R"({"segments":[]})", "protocol error: OpenAI ASR parse: "},
      {"not JSON", 200, "<html>", "protocol error: OpenAI ASR parse: "},
      {"segments of the wrong type", 200, R"({"text":"x","segments":{}})", "protocol error: OpenAI ASR parse: "},
      {"body over the cap", 200, too_long, "protocol error: OpenAI ASR parse: response body longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ScriptedServer::start();
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->add_reply(Reply::response(c.status, c.body));
    const Turn turn = test_support::run_turn(rt_, OpenAiVoiceProvider(config()), {});
    EXPECT_TRUE(turn.events.empty());
    // Also without audio the (empty) WAV file is uploaded.
    const auto parts = uploaded_parts();
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parse_wav(parts[0].data).value_or(WavFile{}).sample_rate, 16000u);
    if (c.display == nullptr) {
      EXPECT_TRUE(turn.result.has_value()) << turn.result.error().display();
      continue;
    }
    ASSERT_FALSE(turn.result.has_value());
    const std::string display = turn.result.error().display();
    if (std::string_view(c.display).ends_with(": ")) {
      EXPECT_TRUE(display.starts_with(c.display) && display.size() > std::strlen(c.display)) << display;
    } else {
      EXPECT_EQ(display, c.display);
    }
  }
}

TEST_F(OpenAiStream, RequestsThatCannotBeSent) {
  for (const char* base : {"http://127.0.0.1:1/v1", "not a url"}) {
    OpenAiVoiceConfig c = config();
    c.base_url = base;
    const Turn turn = test_support::run_turn(rt_, OpenAiVoiceProvider(c), {{0.1f}});
    ASSERT_FALSE(turn.result.has_value()) << base;
    EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::UpstreamRequestFailed) << turn.result.error().display();
    EXPECT_FALSE(turn.result.error().message().empty());
  }
  // A key with a line break never reaches the wire as an extra header.
  OpenAiVoiceConfig c = config();
  c.api_key = "sk\r\nX-Injected: 1";
  const Turn turn = test_support::run_turn(rt_, OpenAiVoiceProvider(c), {});
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::UpstreamRequestFailed);
  EXPECT_TRUE(server_->requests().empty());
}

// An unusable proxy setting is reported once, without its password, and the client
// then goes direct.
TEST_F(OpenAiStream, UnusableProxySettingIsLoggedOnceAndGoesDirect) {
  const std::string proxy = "ftp://user:pa55word@127.0.0.1:1";
  base::log::testing::CaptureSink sink;
  OpenAiVoiceConfig c = config();
  c.proxy = proxy;
  const OpenAiVoiceProvider provider(c);
  (void)alibaba::AlibabaProvider::new_with_proxy("k", "https://h", "m", proxy);
  (void)google::GoogleProvider::from_config({google::types::kDefaultBaseUrl, "k", proxy});
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    EXPECT_EQ(line.message.find("pa55word"), std::string::npos) << line.message;
    if (line.level == base::log::Level::warn) warnings.push_back(line.message);
  }
  ASSERT_EQ(warnings.size(), 3u);
  const char* vendors[] = {"OpenAI ASR: ", "DashScope ASR: ", "Google ASR: "};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(warnings[i].starts_with(vendors[i])) << warnings[i];
    EXPECT_NE(warnings[i].find("proxy setting cannot be used"), std::string::npos) << warnings[i];
  }

  server_->add_reply(Reply::response(200, R"({"text":"direct"})"));
  const Turn turn = test_support::run_turn(rt_, provider, {});
  ASSERT_TRUE(turn.result.has_value()) << turn.result.error().display();
  EXPECT_EQ(turn.events, (Events{Final{"direct"}}));
}

TEST_F(OpenAiStream, ProviderContract) {
  const OpenAiVoiceProvider provider{OpenAiVoiceConfig{}};
  EXPECT_EQ(provider.connection_mode(), AsrConnectionMode::PerSession);
  EXPECT_TRUE(rt_.block_on(provider.shutdown()).has_value());
  EXPECT_EQ(provider.client().config().base_url, "https://api.openai.com/v1");
  EXPECT_EQ(provider.client().config().model, "gpt-4o-transcribe");
  EXPECT_EQ(provider.client().config().sample_rate, 24000u);
}

TEST(GoogleProviderTest, EveryStreamIsRefusedAndTheAudioClosed) {
  base::rt::Runtime rt{test_support::small_runtime()};
  const auto provider = google::GoogleProvider::from_config({});
  const Turn turn = test_support::run_turn(rt, provider, {{0.1f}, {0.2f}}, /*hold_audio=*/true);
  ASSERT_FALSE(turn.result.has_value());
  EXPECT_EQ(turn.result.error().kind(), ProviderError::Kind::UnsupportedOperation);
  EXPECT_EQ(turn.result.error().display(),
            "unsupported operation: Google realtime ASR requires a Google Cloud Speech-to-Text gRPC adapter");
  EXPECT_TRUE(turn.events.empty());
  EXPECT_TRUE(turn.producer_saw_close);
  EXPECT_EQ(provider.connection_mode(), AsrConnectionMode::PerSession);
  EXPECT_TRUE(rt.block_on(provider.shutdown()).has_value());
  EXPECT_EQ(provider.client().config().base_url, "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_NE(provider.client().http(), nullptr);
}

}  // namespace
}  // namespace kivo_voice_provider::openai
