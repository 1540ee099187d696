// VolcanoAsrConfig: the settings of one Volcano streaming recognition provider, for
// Volcano Engine itself and for the system's own cloud voice service.
#pragma once

#include <optional>
#include <string>

namespace kivo_voice_provider::config::volcano {

// Volcano Engine's public speech service.
inline constexpr const char* kDefaultEndpoint = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";

// Texts are sent unchanged; they are trimmed only to decide whether a value is empty
// (the bearer token is sent trimmed). A plain value.
struct VolcanoAsrConfig {
  std::string endpoint_url = kDefaultEndpoint;
  std::string access_key;                          // header X-Api-Access-Key
  std::string app_key;                             // header X-Api-App-Key
  std::string resource_id = "volc.bigasr.sauc.duration";  // header X-Api-Resource-Id
  std::string language = "zh-CN";                  // request audio.language
  std::optional<std::string> proxy;                // proxy setting of the connector
  std::optional<std::string> bearer_token;         // header Authorization: Bearer ...
};

}  // namespace kivo_voice_provider::config::volcano

namespace kivo_voice_provider {
using config::volcano::VolcanoAsrConfig;
}  // namespace kivo_voice_provider
