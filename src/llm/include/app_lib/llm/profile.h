// One language-model provider profile of the settings: a provider, its key, base URL,
// model and proxy.
#pragma once

#include <string>

#include "base/json/codec.h"

namespace app_lib::llm {

// JSON keys in this order: id, provider, enabled, apiKey, baseUrl, model, proxy. Only
// `id` is required when read; other keys are ignored. `api_key` is a secret: it is never
// logged, never written to the settings file and never sent to a page.
struct LlmProviderProfile {
  std::string id;
  std::string provider;
  bool enabled = false;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string proxy;
  friend bool operator==(const LlmProviderProfile&, const LlmProviderProfile&) = default;
};

constexpr auto json_record(base::json::Tag<LlmProviderProfile>) {
  using namespace base::json;
  using T = LlmProviderProfile;
  return record<T>("LlmProviderProfile", field("id", &T::id), field("provider", &T::provider).defaulted(),
                   field("enabled", &T::enabled).defaulted(), field("apiKey", &T::api_key).defaulted(),
                   field("baseUrl", &T::base_url).defaulted(), field("model", &T::model).defaulted(),
                   field("proxy", &T::proxy).defaulted());
}

}  // namespace app_lib::llm
