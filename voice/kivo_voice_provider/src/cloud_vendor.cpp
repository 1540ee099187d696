// The cloud vendor names and the settings each provider takes from the configuration.
#include "kivo_voice_provider/cloud_vendor.h"

#include "base/text.h"
#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/google.h"
#include "kivo_voice_provider/openai.h"
#include "kivo_voice_provider/xai.h"

namespace kivo_voice_provider::cloud_vendor {

std::shared_ptr<const StreamingAsrProvider> make_cloud_provider(const CloudProviderSettings& settings) {
  const std::string& v = settings.vendor;
  const bool has_base = !base::text::is_blank(settings.base_url);
  if (v == "xai" || v == "grok") {
    xai::XaiVoiceConfig config;
    if (has_base) config.api_base = std::string(base::text::trim(settings.base_url));
    config.api_key = settings.api_key;
    if (settings.language && !base::text::is_blank(*settings.language)) config.language = *settings.language;
    if (settings.sample_rate != 0) config.sample_rate = settings.sample_rate;
    config.proxy = settings.proxy;
    return std::make_shared<const xai::XaiProvider>(std::move(config));
  }
  if (v == "aliyun" || v == "dashscope" || v == "alibaba") {
    auto provider = alibaba::AlibabaProvider::new_with_proxy(
        settings.api_key, has_base ? settings.base_url : std::string(alibaba::client::kDefaultBaseUrl), settings.model,
        settings.proxy);
    provider.set_sample_rate(settings.sample_rate);
    return std::make_shared<const alibaba::AlibabaProvider>(std::move(provider));
  }
  if (v == "openai") {
    openai::OpenAiVoiceConfig config;
    if (has_base) config.base_url = std::string(base::text::trim(settings.base_url));
    config.api_key = settings.api_key;
    if (!base::text::is_blank(settings.model)) config.model = settings.model;
    config.proxy = settings.proxy;
    if (settings.sample_rate != 0) config.sample_rate = settings.sample_rate;
    return std::make_shared<const openai::OpenAiVoiceProvider>(std::move(config));
  }
  if (v == "google" || v == "gemini") {
    google::GoogleVoiceConfig config;
    if (has_base) config.base_url = std::string(base::text::trim(settings.base_url));
    config.api_key = settings.api_key;
    config.proxy = settings.proxy;
    return std::make_shared<const google::GoogleProvider>(std::move(config));
  }
  return nullptr;
}

}  // namespace kivo_voice_provider::cloud_vendor
