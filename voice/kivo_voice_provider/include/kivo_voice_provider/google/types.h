// The settings of the declared Google provider.
#pragma once

#include <optional>
#include <string>

namespace kivo_voice_provider::google::types {

// Google's public Gemini API base.
inline constexpr const char* kDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

struct GoogleVoiceConfig {
  std::string base_url = kDefaultBaseUrl;
  std::string api_key;
  std::optional<std::string> proxy;
};

}  // namespace kivo_voice_provider::google::types
