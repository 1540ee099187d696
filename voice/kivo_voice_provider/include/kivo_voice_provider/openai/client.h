// OpenAiVoiceClient: one upload of a whole utterance to an OpenAI-compatible
// "/audio/transcriptions" endpoint, as a multipart form holding a WAV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.h"
#include "kivo_voice_provider/error.h"
#include "kivo_voice_provider/openai/types.h"

namespace kivo_voice_provider::openai::client {

inline constexpr std::string_view kTranscriptionsPath = "/audio/transcriptions";
// Largest response body read; a longer one fails the upload.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;

// `base` unchanged when it already ends with `path`, else `base` without its trailing
// '/' followed by `path`.
[[nodiscard]] std::string endpoint(std::string_view base, std::string_view path);
// UpstreamReturnedError with the status and the body read as text (invalid UTF-8
// replaced).
[[nodiscard]] ProviderError upstream_error(const base::http::Response& response);
// A 44-byte RIFF/WAVE header (PCM, mono, 16 bits, `sample_rate`) followed by `pcm`.
[[nodiscard]] std::string wav_file(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate);
// The shortest plain decimal that reads back as `value` ("0.2", "1", no exponent).
[[nodiscard]] std::string temperature_text(float value);
// The form of one upload: file "audio.wav" (no content type of its own), model,
// response_format "verbose_json", then language, prompt and temperature when given
// (language and prompt only when not empty).
[[nodiscard]] base::http::Multipart transcription_form(std::string wav, const std::string& model,
                                                       const std::optional<std::string>& language,
                                                       const std::optional<std::string>& prompt,
                                                       std::optional<float> temperature);

// The configuration and one HTTP client, built once and shared by every upload; safe
// to use from any thread. The client has no time limit of its own.
class OpenAiVoiceClient {
 public:
  // Builds the HTTP client for the proxy setting; a setting the rules cannot use is
  // logged once at warning level (without credentials) and the client goes without a
  // proxy. Cannot fail.
  explicit OpenAiVoiceClient(types::OpenAiVoiceConfig config);

  // One upload of `pcm` (16-bit little-endian mono at the configured rate). The request
  // runs on a thread of its own; abandoning the wait cancels it. Errors:
  // UpstreamRequestFailed with the HTTP client's text when it cannot be sent;
  // upstream_error for a status outside 2xx; ProtocolError "OpenAI ASR parse: ..." for
  // an unreadable, unparsable or over-long (kMaxResponseBytes) success body.
  [[nodiscard]] boost::asio::awaitable<ProviderResult<types::Transcription>> transcribe(
      std::vector<std::uint8_t> pcm, std::string model, std::optional<std::string> language = std::nullopt,
      std::optional<std::string> prompt = std::nullopt, std::optional<float> temperature = std::nullopt) const;

  [[nodiscard]] const types::OpenAiVoiceConfig& config() const noexcept { return config_; }

 private:
  types::OpenAiVoiceConfig config_;
  std::shared_ptr<base::http::Client> http_;
};

}  // namespace kivo_voice_provider::openai::client
