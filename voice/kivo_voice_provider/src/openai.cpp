// OpenAI upload transcription: the WAV container, the multipart upload on a thread of
// its own, the response reader and the buffered stream.
#include "kivo_voice_provider/openai.h"

#include <charconv>
#include <stop_token>
#include <thread>

#include "base/json/codec.h"
#include "base/log.h"
#include "base/runtime/oneshot.h"
#include "base/text.h"
#include "kivo_voice_provider/cloud_common.h"
#include "http_common.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kivo_voice_provider::openai::types {

struct TranscriptionSegmentResponse {
  std::int32_t id = 0;
  double start = 0;
  double end = 0;
  std::string text;
};

struct TranscriptionResponse {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration;
  std::vector<TranscriptionSegmentResponse> segments;
};

constexpr auto json_record(base::json::Tag<TranscriptionSegmentResponse>) {
  using namespace base::json;
  using S = TranscriptionSegmentResponse;
  return record<S>("TranscriptionSegmentResponse", field("id", &S::id).defaulted(),
                   field("start", &S::start).defaulted(), field("end", &S::end).defaulted(),
                   field("text", &S::text).defaulted());
}

constexpr auto json_record(base::json::Tag<TranscriptionResponse>) {
  using namespace base::json;
  using R = TranscriptionResponse;
  return record<R>("TranscriptionResponse", field("text", &R::text), field("language", &R::language),
                   field("duration", &R::duration), field("segments", &R::segments).defaulted());
}

}  // namespace kivo_voice_provider::openai::types

namespace kivo_voice_provider::openai::client {

namespace {

constexpr base::log::Target kOpenaiLog{"kivo_voice_provider::openai::client"};

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

using UploadResult = ProviderResult<types::Transcription>;

UploadResult read_transcription(const std::string& body) {
  auto parsed = base::json::decode<types::TranscriptionResponse>(body);
  if (!parsed) return std::unexpected(ProviderError::protocol("OpenAI ASR parse: " + parsed.error()));
  types::Transcription out{std::move(parsed->text), std::move(parsed->language), parsed->duration, {}};
  for (auto& s : parsed->segments) out.segments.push_back({s.id, s.start, s.end, std::move(s.text)});
  return out;
}

// The blocking upload; the body is read up to kMaxResponseBytes.
UploadResult run_upload(base::http::Client& http, const base::http::Request& request) {
  int status = 0;
  bool got_headers = false;
  bool too_long = false;
  std::string body;
  const base::http::OnHeaders on_headers = [&](int s, const base::http::Headers&) {
    status = s;
    got_headers = true;
  };
  const base::http::OnChunk on_chunk = [&](std::span<const std::byte> chunk) {
    if (body.size() + chunk.size() > kMaxResponseBytes) {
      too_long = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto sent = http.send_streaming(request, on_headers, on_chunk);
  const bool success_status = [&] {
    const int s = sent ? *sent : status;
    return s >= 200 && s <= 299;
  }();
  if (!sent) {
    if (!got_headers) return std::unexpected(ProviderError::upstream_request_failed(sent.error().message));
    // The answer began but its body could not be read.
    if (!success_status) return std::unexpected(upstream_error(base::http::Response{status, {}, {}}));
    const std::string cause = too_long ? "response body longer than " + std::to_string(kMaxResponseBytes) + " bytes"
                                       : sent.error().message;
    return std::unexpected(ProviderError::protocol("OpenAI ASR parse: " + cause));
  }
  if (!success_status) return std::unexpected(upstream_error(base::http::Response{*sent, {}, std::move(body)}));
  return read_transcription(body);
}

struct StopOnExit {
  std::stop_source source;
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { source.request_stop(); }
};

void start_upload_thread(std::shared_ptr<base::http::Client> http, base::http::Request request,
                         base::rt::OneshotSender<UploadResult> done) {
  std::thread([http = std::move(http), request = std::move(request), done = std::move(done)]() mutable {
    (void)done.send(run_upload(*http, request));
  }).detach();
}

}  // namespace

std::string endpoint(std::string_view base, std::string_view path) {
  if (base.ends_with(path)) return std::string(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

ProviderError upstream_error(const base::http::Response& response) {
  return ProviderError::upstream_returned_error(static_cast<std::uint16_t>(response.status),
                                                base::text::from_utf8_lossy(response.body));
}

std::string wav_file(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate) {
  std::string out = "RIFF";
  const auto size = static_cast<std::uint32_t>(pcm.size());
  put_le(out, 36 + size, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // integer PCM
  put_le(out, 1, 2);  // mono
  put_le(out, sample_rate, 4);
  put_le(out, sample_rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, size, 4);
  out.append(reinterpret_cast<const char*>(pcm.data()), pcm.size());
  return out;
}

std::string temperature_text(float value) {
  // The shortest round-trip digits (scientific form), written out without an exponent.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") return sign + "0";
  // The value is 0.<digits> x 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

base::http::Multipart transcription_form(std::string wav, const std::string& model,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& prompt, std::optional<float> temperature) {
  base::http::Multipart form;
  base::http::MultipartPart file;
  file.name = "file";
  file.filename = "audio.wav";
  file.data = std::move(wav);
  form.parts.push_back(std::move(file));
  form.parts.push_back(base::http::MultipartPart::field("model", model));
  form.parts.push_back(base::http::MultipartPart::field("response_format", "verbose_json"));
  if (language && !language->empty()) form.parts.push_back(base::http::MultipartPart::field("language", *language));
  if (prompt && !prompt->empty()) form.parts.push_back(base::http::MultipartPart::field("prompt", *prompt));
  if (temperature) form.parts.push_back(base::http::MultipartPart::field("temperature", temperature_text(*temperature)));
  return form;
}

OpenAiVoiceClient::OpenAiVoiceClient(types::OpenAiVoiceConfig config)
    : config_(std::move(config)), http_(http_common::client_for_proxy(config_.proxy, "OpenAI ASR")) {}

boost::asio::awaitable<UploadResult> OpenAiVoiceClient::transcribe(std::vector<std::uint8_t> pcm, std::string model,
                                                                   std::optional<std::string> language,
                                                                   std::optional<std::string> prompt,
                                                                   std::optional<float> temperature) const {
  StopOnExit stop;
  base::http::Request request;
  request.method = "POST";
  request.url = endpoint(config_.base_url, kTranscriptionsPath);
  request.headers.add("Authorization", "Bearer " + config_.api_key);
  request.body = transcription_form(wav_file(pcm, config_.sample_rate), model, language, prompt, temperature);
  // No time limit of our own: 0 leaves the connect to the system, nullopt the transfer.
  request.connect_timeout = std::chrono::milliseconds(0);
  request.total_timeout = std::nullopt;
  request.cancel = stop.source.get_token();
  kOpenaiLog.info("OpenAI ASR: uploading {} bytes of audio", pcm.size());
  auto [done_tx, done_rx] = base::rt::oneshot<UploadResult>();
  start_upload_thread(http_, std::move(request), std::move(done_tx));
  auto result = co_await done_rx.recv();
  if (!result) co_return std::unexpected(ProviderError::upstream_request_failed("upload thread ended without a result"));
  co_return std::move(*result);
}

}  // namespace kivo_voice_provider::openai::client

namespace kivo_voice_provider::openai {

boost::asio::awaitable<ProviderResult<void>> OpenAiVoiceProvider::recognize_streaming(traits::AudioReceiver audio,
                                                                                      traits::EventSender events,
                                                                                      StreamingAsrOptions options) const {
  (void)options;
  const std::shared_ptr<const client::OpenAiVoiceClient> client = client_;
  std::vector<std::uint8_t> pcm;
  while (auto chunk = co_await audio.recv()) {
    const auto bytes = cloud_common::f32_to_pcm_bytes(*chunk);
    pcm.insert(pcm.end(), bytes.begin(), bytes.end());
  }
  // Named arguments: g++ 12 can destroy a temporary in a co_await operand twice.
  std::string model = client->config().model;
  std::optional<std::string> no_language;
  std::optional<std::string> no_prompt;
  std::optional<float> no_temperature;
  auto transcription = co_await client->transcribe(std::move(pcm), std::move(model), std::move(no_language),
                                                   std::move(no_prompt), no_temperature);
  if (!transcription) co_return std::unexpected(std::move(transcription.error()));
  if (!transcription->text.empty()) (void)events.send(kivo_voice_provider::types::Final{std::move(transcription->text)});
  co_return ProviderResult<void>{};
}

boost::asio::awaitable<ProviderResult<void>> OpenAiVoiceProvider::shutdown() const { co_return ProviderResult<void>{}; }

}  // namespace kivo_voice_provider::openai
