// The OpenAI upload transcription records: provider settings and the service's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo_voice_provider::openai::types {

// The public OpenAI API base.
inline constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAiVoiceConfig {
  std::string base_url = kDefaultBaseUrl;
  std::string api_key;                      // bearer token
  std::string model = "gpt-4o-transcribe";  // sent with every upload
  std::optional<std::string> proxy;         // proxy setting of the HTTP client
  std::uint32_t sample_rate = 24000;        // rate of the audio handed to the provider, Hz
};

struct TranscriptionSegment {
  std::int32_t id = 0;
  double start = 0;
  double end = 0;
  std::string text;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

// The result of one upload, as the service returned it.
struct Transcription {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration;
  std::vector<TranscriptionSegment> segments;
  friend bool operator==(const Transcription&, const Transcription&) = default;
};

}  // namespace kivo_voice_provider::openai::types
