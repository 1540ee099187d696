// The xAI speech-to-text records: the provider settings and the service's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo_voice_provider::xai::types {

// xAI's public API base (the WebSocket URL is derived from it).
inline constexpr const char* kDefaultApiBase = "https://api.x.ai/v1";

// The settings of one xAI provider; a plain value.
struct XaiVoiceConfig {
  std::string api_base = kDefaultApiBase;  // HTTP base URL of the API
  std::string api_key;                     // bearer token
  std::string language = "en";             // recognition language code
  std::string voice = "eve";               // speech output only; unused by recognition
  std::string audio_format = "pcm";        // speech output only; unused by recognition
  std::optional<std::string> proxy;        // proxy setting of the connector
  std::uint32_t sample_rate = 16000;       // rate of the audio sent, Hz
  bool interim_results = true;             // ask for partial results
};

// Nested error details of an "error" event.
struct XaiErrorPayload {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// One JSON event of the service. "type" is required; a key of the wrong type, null
// for "text" or a flag, or a repeated key makes the whole event unreadable.
struct XaiTranscriptEvent {
  std::string type;
  std::string text;
  bool is_final = false;
  bool speech_final = false;
  std::optional<double> duration;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<XaiErrorPayload> error;
};

}  // namespace kivo_voice_provider::xai::types
