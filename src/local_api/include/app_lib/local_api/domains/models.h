// The model procedures ("models"): the active speech models and the language-model
// providers the settings offer, each copied through JSON into records of this module
// so that they carry exactly their sources' keys. Internal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::models {

// Keys snake_case, as the source record's. The three references are always written
// (null when none); the voices by model in byte order of the model references, left
// out only when absent (never, from the managed value).
struct ActiveModels {
  std::optional<std::string> asr;
  std::optional<std::string> tts;
  std::optional<std::string> tts_voice;
  std::optional<std::map<std::string, std::string>> tts_voice_by_model;
  friend bool operator==(const ActiveModels&, const ActiveModels&) = default;
};
constexpr auto json_record(base::json::Tag<ActiveModels>) {
  using namespace base::json;
  using T = ActiveModels;
  return record<T>("ActiveModels", field("asr", &T::asr), field("tts", &T::tts), field("tts_voice", &T::tts_voice),
                   field("tts_voice_by_model", &T::tts_voice_by_model).skip_if_none());
}

// Every key required on reading and always written.
struct LlmModelCatalogEntry {
  std::string id;
  std::string upstream_model_id;
  std::string display_name;
  std::vector<std::string> features;
  bool is_default = false;
  friend bool operator==(const LlmModelCatalogEntry&, const LlmModelCatalogEntry&) = default;
};
constexpr auto json_record(base::json::Tag<LlmModelCatalogEntry>) {
  using namespace base::json;
  using T = LlmModelCatalogEntry;
  return record<T>("LlmModelCatalogEntry", field("id", &T::id), field("upstreamModelId", &T::upstream_model_id),
                   field("displayName", &T::display_name), field("features", &T::features),
                   field("default", &T::is_default));
}

struct LlmProviderCatalogEntry {
  std::string id;
  std::string display_name;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  bool requires_api_key = false;
  std::string default_base_url;
  std::vector<LlmModelCatalogEntry> models;
  friend bool operator==(const LlmProviderCatalogEntry&, const LlmProviderCatalogEntry&) = default;
};
constexpr auto json_record(base::json::Tag<LlmProviderCatalogEntry>) {
  using namespace base::json;
  using T = LlmProviderCatalogEntry;
  return record<T>("LlmProviderCatalogEntry", field("id", &T::id), field("displayName", &T::display_name),
                   field("aliases", &T::aliases), field("capabilities", &T::capabilities),
                   field("requiresApiKey", &T::requires_api_key), field("defaultBaseUrl", &T::default_base_url),
                   field("models", &T::models));
}

// The managed active models, copied under their mutex.
[[nodiscard]] ProcResult<ActiveModels> get_active(const LocalApiContext& ctx);
// The language-model view of the provider catalog, as its owner lists it.
[[nodiscard]] ProcResult<std::vector<LlmProviderCatalogEntry>> list_llm_providers(const LocalApiContext& ctx);

// getActive, listLlmProviders.
[[nodiscard]] ProcedureTable router();

}  // namespace app_lib::local_api::domains::models
