// The language-model view of the application provider catalog.
#include "app_lib/llm/llm_catalog.h"

#include <algorithm>

#include "app_lib/llm/account.h"
#include "app_lib/llm/provider_catalog.h"
#include "base/text.h"

namespace app_lib::llm_catalog {
namespace {

constexpr std::string_view kCatalogChatStream = "llm.chat_stream";
constexpr std::string_view kCloud = "murmex-cloud";
constexpr std::string_view kCloudFallbackUpstream = "deepseek/deepseek-v4-flash";

std::string trimmed_copy(std::string_view s) { return std::string(base::text::trim(s)); }

}  // namespace

std::vector<LlmProviderCatalogEntry> list_llm_providers() {
  std::vector<LlmProviderCatalogEntry> out;
  for (const auto& entry : provider_catalog::catalog().providers) {
    if (!entry.visible_in_llm) continue;
    if (std::ranges::find(entry.capabilities, kCatalogChatStream) == entry.capabilities.end()) continue;
    LlmProviderCatalogEntry listed{.id = entry.id,
                                   .display_name = entry.display_name,
                                   .aliases = entry.aliases,
                                   .capabilities = entry.capabilities,
                                   .requires_api_key = false,
                                   .default_base_url = {},
                                   .models = {}};
    for (const auto& model : entry.models) {
      if (model.capability != kCatalogChatStream) continue;
      listed.requires_api_key = listed.requires_api_key || model.requires_api_key;
      listed.models.push_back({.id = model.id,
                               .upstream_model_id = model.upstream_model_id,
                               .display_name = model.display_name,
                               .features = model.features,
                               .is_default = model.is_default});
    }
    if (listed.models.empty()) continue;
    if (entry.id == kCloud) {
      listed.default_base_url = llm::cloud_llm_base_url();
    } else if (auto endpoint = provider_catalog::default_endpoint_for_capability(entry.id, kCatalogChatStream)) {
      listed.default_base_url = *endpoint;
    } else {
      listed.default_base_url = entry.default_base_url;
    }
    out.push_back(std::move(listed));
  }
  return out;
}

llm::LlmProviderProfile default_profile_from_catalog_entry(const LlmProviderCatalogEntry& entry) {
  std::string model;
  auto it = std::ranges::find_if(entry.models, [](const auto& m) { return m.is_default; });
  if (it != entry.models.end()) {
    model = it->id;
  } else if (!entry.models.empty()) {
    model = entry.models.front().id;
  }
  return {.id = entry.id, .provider = entry.id, .enabled = false, .api_key = {}, .base_url = entry.default_base_url,
          .model = std::move(model), .proxy = {}};
}

std::vector<llm::LlmProviderProfile> default_llm_profiles() {
  std::vector<llm::LlmProviderProfile> out;
  for (const auto& entry : list_llm_providers()) out.push_back(default_profile_from_catalog_entry(entry));
  return out;
}

std::optional<llm::LlmProviderProfile> default_profile_for_provider(std::string_view id) {
  for (const auto& entry : list_llm_providers()) {
    if (entry.id == id) return default_profile_from_catalog_entry(entry);
  }
  return std::nullopt;
}

std::string llm_runtime_model_id(std::string_view provider, std::string_view model) {
  const std::string m = trimmed_copy(model);
  auto found = provider_catalog::model_for_provider_capability(provider, kCatalogChatStream, m);
  if (found) return found->upstream_model_id;
  if (provider == kCloud) return std::string(kCloudFallbackUpstream);
  return m;
}

std::string normalize_llm_model_id(std::string_view provider, std::string_view model) {
  const std::string m = trimmed_copy(model);
  if (m.empty()) {
    auto fallback = provider_catalog::model_for_provider_capability(provider, kCatalogChatStream);
    return fallback ? fallback->id : std::string();
  }
  if (auto found = provider_catalog::model_for_provider_capability(provider, kCatalogChatStream, m)) return found->id;
  if (provider == kCloud) {
    auto fallback = provider_catalog::model_for_provider_capability(kCloud, kCatalogChatStream);
    return fallback ? fallback->id : std::string();
  }
  return m;
}

std::string normalize_murmex_llm_model(std::string_view model) {
  auto found = provider_catalog::model_for_provider_capability(kCloud, kCatalogChatStream, trimmed_copy(model));
  return found ? found->upstream_model_id : std::string(kCloudFallbackUpstream);
}

}  // namespace app_lib::llm_catalog
