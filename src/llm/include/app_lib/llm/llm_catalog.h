// The language-model view of the application's provider catalog: the providers and chat
// models the settings offer, the default profile of each provider, and the mapping
// between stored model ids and the ids sent to a provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/llm/profile.h"
#include "base/json/codec.h"

namespace app_lib::llm_catalog {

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

// One provider of the language-model settings (the JSON of "models.listLlmProviders").
struct LlmProviderCatalogEntry {
  std::string id;
  std::string display_name;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  bool requires_api_key = false;  // any listed model requires a key
  std::string default_base_url;
  std::vector<LlmModelCatalogEntry> models;  // chat-streaming models, catalog order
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

// Entries shown in the language-model settings that have a chat-streaming model, in
// catalog order. The cloud entry's base URL comes from the environment (see
// cloud_urls.h); the others' from their chat endpoint, else their default base URL.
[[nodiscard]] std::vector<LlmProviderCatalogEntry> list_llm_providers();
// One default profile per listed provider, in order.
[[nodiscard]] std::vector<llm::LlmProviderProfile> default_llm_profiles();
// id and provider the entry's id, its default base URL, its default model (else first
// model, else empty); key and proxy empty, not enabled.
[[nodiscard]] llm::LlmProviderProfile default_profile_from_catalog_entry(const LlmProviderCatalogEntry& entry);
// The default profile of the listed provider whose id equals `id` exactly.
[[nodiscard]] std::optional<llm::LlmProviderProfile> default_profile_for_provider(std::string_view id);

// The model id to send upstream for a stored model id (blank: the provider's default).
[[nodiscard]] std::string llm_runtime_model_id(std::string_view provider, std::string_view model);
// The model id to store in a profile: the catalog id when the catalog knows the model.
[[nodiscard]] std::string normalize_llm_model_id(std::string_view provider, std::string_view model);
// The id the cloud service expects for a cloud model id ("deepseek/deepseek-v4-flash"
// when the catalog finds none).
[[nodiscard]] std::string normalize_murmex_llm_model(std::string_view model);

}  // namespace app_lib::llm_catalog
