// Building the recognition provider of a cloud vendor other than Volcano from the
// recognition settings: xAI, DashScope (task or Qwen realtime), OpenAI upload, Google.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivo_voice_provider/traits.h"

namespace kivo_voice_provider::cloud_vendor {

// The recognition settings of one cloud vendor. Blank texts keep the provider's default.
struct CloudProviderSettings {
  std::string vendor;  // "xai", "grok", "aliyun", "dashscope", "alibaba", "openai", "google", "gemini"
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> proxy;
  std::uint32_t sample_rate = 16000;  // 0 keeps the provider's default
};

// The provider for `settings`, or null for a vendor name not listed above. Building
// opens nothing and cannot fail:
// - xAI: defaults, then the base URL (when not blank), key, language (when given and
//   not blank), sample rate and proxy;
// - DashScope: key, base URL (kDefaultBaseUrl when blank), model, proxy, sample rate;
// - OpenAI: defaults, then the base URL (when not blank), key, model (when not blank),
//   proxy and sample rate;
// - Google: defaults, then the base URL (when not blank), key and proxy.
[[nodiscard]] std::shared_ptr<const StreamingAsrProvider> make_cloud_provider(const CloudProviderSettings& settings);

}  // namespace kivo_voice_provider::cloud_vendor
