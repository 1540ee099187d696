// The cloud voice settings: the records of the speech providers with their JSON keys and
// defaults, the default values, the predicates that tell which provider a model ref
// belongs to, and the availability rules of the Aliyun and maker's cloud providers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace app_lib::cloud_voice {

inline constexpr std::string_view kCloudVoiceConfigKey = "cloud_voice_config";
inline constexpr std::string_view kMurmexProviderId = "murmex-cloud";
inline constexpr std::string_view kAliyunProviderId = "aliyun";
inline constexpr std::string_view kMinimaxProviderId = "minimax";

// Default values of the records. The vendors' public endpoints are the built-in hosts.
[[nodiscard]] std::string default_volcano_asr_endpoint();
[[nodiscard]] std::string default_volcano_tts_endpoint();
[[nodiscard]] std::string default_volcano_asr_resource();
[[nodiscard]] std::string default_volcano_tts_resource();
[[nodiscard]] std::string default_volcano_language();
[[nodiscard]] std::string default_volcano_voice();
[[nodiscard]] std::string default_edge_voice();
[[nodiscard]] std::string default_xiaomi_endpoint();
[[nodiscard]] std::string default_xiaomi_model();
[[nodiscard]] std::string default_xiaomi_voice();
[[nodiscard]] std::string default_xiaomi_format();

// Every record below is a plain value; every key is optional when read (a missing key
// takes the default shown here at any depth, unknown keys are ignored) and the keys are
// written in declaration order. The key fields (accessKey, apiKey and the credential
// "api_key") are secrets: never logged, never sent to a page, and never written to the
// settings file by this module (see module.h).
struct VolcanoVoiceConfig {
  bool enabled = false;
  std::string access_key;
  std::string asr_app_key;
  std::string tts_app_key;
  std::string asr_endpoint = default_volcano_asr_endpoint();
  std::string tts_endpoint = default_volcano_tts_endpoint();
  std::string asr_resource_id = default_volcano_asr_resource();
  std::string tts_resource_id = default_volcano_tts_resource();
  std::string language = default_volcano_language();
  std::string tts_voice = default_volcano_voice();
  friend bool operator==(const VolcanoVoiceConfig&, const VolcanoVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<VolcanoVoiceConfig>) {
  using namespace base::json;
  using T = VolcanoVoiceConfig;
  return record<T>("VolcanoVoiceConfig", field("enabled", &T::enabled).defaulted(),
                   field("accessKey", &T::access_key).defaulted(), field("asrAppKey", &T::asr_app_key).defaulted(),
                   field("ttsAppKey", &T::tts_app_key).defaulted(),
                   field("asrEndpoint", &T::asr_endpoint).defaulted(),
                   field("ttsEndpoint", &T::tts_endpoint).defaulted(),
                   field("asrResourceId", &T::asr_resource_id).defaulted(),
                   field("ttsResourceId", &T::tts_resource_id).defaulted(),
                   field("language", &T::language).defaulted(), field("ttsVoice", &T::tts_voice).defaulted());
}

struct XiaomiVoiceConfig {
  bool enabled = false;
  std::string api_key;
  std::string endpoint = default_xiaomi_endpoint();
  std::string model = default_xiaomi_model();
  std::string voice = default_xiaomi_voice();
  std::uint32_t sample_rate = 24000;
  std::string format = default_xiaomi_format();
  std::string instruction;
  friend bool operator==(const XiaomiVoiceConfig&, const XiaomiVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<XiaomiVoiceConfig>) {
  using namespace base::json;
  using T = XiaomiVoiceConfig;
  return record<T>("XiaomiVoiceConfig", field("enabled", &T::enabled).defaulted(),
                   field("apiKey", &T::api_key).defaulted(), field("endpoint", &T::endpoint).defaulted(),
                   field("model", &T::model).defaulted(), field("voice", &T::voice).defaulted(),
                   field("sampleRate", &T::sample_rate).defaulted(), field("format", &T::format).defaulted(),
                   field("instruction", &T::instruction).defaulted());
}

struct EdgeVoiceConfig {
  bool enabled = true;
  std::string tts_voice = default_edge_voice();
  std::uint32_t sample_rate = 24000;
  friend bool operator==(const EdgeVoiceConfig&, const EdgeVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<EdgeVoiceConfig>) {
  using namespace base::json;
  using T = EdgeVoiceConfig;
  return record<T>("EdgeVoiceConfig", field("enabled", &T::enabled).defaulted(),
                   field("ttsVoice", &T::tts_voice).defaulted(), field("sampleRate", &T::sample_rate).defaulted());
}

struct OpenAiCloudVoiceConfig {
  bool enabled = false;
  std::string api_key;
  std::string api_base;
  std::string model = "openai/gpt-4o-mini-transcribe";
  std::string proxy;
  friend bool operator==(const OpenAiCloudVoiceConfig&, const OpenAiCloudVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<OpenAiCloudVoiceConfig>) {
  using namespace base::json;
  using T = OpenAiCloudVoiceConfig;
  return record<T>("OpenAiCloudVoiceConfig", field("enabled", &T::enabled).defaulted(),
                   field("apiKey", &T::api_key).defaulted(), field("apiBase", &T::api_base).defaulted(),
                   field("model", &T::model).defaulted(), field("proxy", &T::proxy).defaulted());
}

struct XaiCloudVoiceConfig {
  bool enabled = false;
  std::string api_key;
  std::string api_base;
  friend bool operator==(const XaiCloudVoiceConfig&, const XaiCloudVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<XaiCloudVoiceConfig>) {
  using namespace base::json;
  using T = XaiCloudVoiceConfig;
  return record<T>("XaiCloudVoiceConfig", field("enabled", &T::enabled).defaulted(),
                   field("apiKey", &T::api_key).defaulted(), field("apiBase", &T::api_base).defaulted());
}

struct CustomProviderVoiceConfig {
  std::string id;
  std::string display_name;
  friend bool operator==(const CustomProviderVoiceConfig&, const CustomProviderVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<CustomProviderVoiceConfig>) {
  using namespace base::json;
  using T = CustomProviderVoiceConfig;
  return record<T>("CustomProviderVoiceConfig", field("id", &T::id).defaulted(),
                   field("displayName", &T::display_name).defaulted());
}

struct CustomProviderModelConfig {
  std::string id;
  std::string display_name;
  std::string capability;
  std::vector<CustomProviderVoiceConfig> voices;
  friend bool operator==(const CustomProviderModelConfig&, const CustomProviderModelConfig&) = default;
};
constexpr auto json_record(base::json::Tag<CustomProviderModelConfig>) {
  using namespace base::json;
  using T = CustomProviderModelConfig;
  return record<T>("CustomProviderModelConfig", field("id", &T::id).defaulted(),
                   field("displayName", &T::display_name).defaulted(),
                   field("capability", &T::capability).defaulted(), field("voices", &T::voices).defaulted());
}

// One entry of "providers". `credentials` holds values by key ("api_key", "proxy", ...).
struct GenericCloudVoiceProviderConfig {
  bool enabled = false;
  std::string endpoint;
  std::string proxy;
  std::map<std::string, std::string> credentials;
  std::map<std::string, std::string> models;  // capability -> model ref
  std::map<std::string, std::string> voices;  // capability -> voice
  std::vector<CustomProviderModelConfig> custom_models;
  friend bool operator==(const GenericCloudVoiceProviderConfig&, const GenericCloudVoiceProviderConfig&) = default;
};
constexpr auto json_record(base::json::Tag<GenericCloudVoiceProviderConfig>) {
  using namespace base::json;
  using T = GenericCloudVoiceProviderConfig;
  return record<T>("GenericCloudVoiceProviderConfig", field("enabled", &T::enabled).defaulted(),
                   field("endpoint", &T::endpoint).defaulted(), field("proxy", &T::proxy).defaulted(),
                   field("credentials", &T::credentials).defaulted(), field("models", &T::models).defaulted(),
                   field("voices", &T::voices).defaulted(), field("customModels", &T::custom_models).defaulted());
}

struct CloudVoiceConfig {
  VolcanoVoiceConfig volcano;
  XiaomiVoiceConfig xiaomi;
  EdgeVoiceConfig edge;
  OpenAiCloudVoiceConfig openai;
  XaiCloudVoiceConfig xai;
  std::map<std::string, GenericCloudVoiceProviderConfig> providers;
  friend bool operator==(const CloudVoiceConfig&, const CloudVoiceConfig&) = default;
};
constexpr auto json_record(base::json::Tag<CloudVoiceConfig>) {
  using namespace base::json;
  using T = CloudVoiceConfig;
  return record<T>("CloudVoiceConfig", field("volcano", &T::volcano).defaulted(),
                   field("xiaomi", &T::xiaomi).defaulted(), field("edge", &T::edge).defaulted(),
                   field("openai", &T::openai).defaulted(), field("xai", &T::xai).defaulted(),
                   field("providers", &T::providers).defaulted());
}

// Provider ref predicates: a fixed list compared exactly (only the Aliyun one trims the
// ref first), then the provider catalog's model of the provider and capability.
[[nodiscard]] bool is_volcano_asr_ref(std::string_view ref);
[[nodiscard]] bool is_volcano_tts_ref(std::string_view ref);
[[nodiscard]] bool is_openai_asr_ref(std::string_view ref);
[[nodiscard]] bool is_aliyun_asr_ref(std::string_view ref);
[[nodiscard]] bool is_xiaomi_tts_ref(std::string_view ref);
[[nodiscard]] bool is_edge_tts_ref(std::string_view ref);
[[nodiscard]] bool is_minimax_tts_ref(std::string_view ref);

// The "aliyun" profile is enabled and its credential "api_key" is not blank.
[[nodiscard]] bool aliyun_asr_available(const CloudVoiceConfig& config);
// An access token exists and the "murmex-cloud" profile has a non-blank endpoint (its
// `enabled` flag is not consulted).
[[nodiscard]] bool murmex_voice_available(const CloudVoiceConfig& config, const std::optional<std::string>& access_token);

}  // namespace app_lib::cloud_voice
