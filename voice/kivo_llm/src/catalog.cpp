// Chat-client configurations made from the provider family catalog.
#include "kivo_llm/catalog.h"

#include <string>

namespace kivo_llm::catalog {

using openai::config::ChatProviderKind;
using openai::config::LlmConfig;

std::optional<kivo_provider_catalog::RuntimeProviderConfig> llm_runtime_config(std::string_view provider_id,
                                                                               std::optional<std::string_view> model) {
  return kivo_provider_catalog::build_runtime_config(provider_id, kivo_provider_catalog::catalog::kLlmChatStream, model,
                                                     std::nullopt);
}

ChatProviderKind llm_provider_for_catalog_id(std::string_view provider_id) {
  const std::string id = kivo_provider_catalog::normalize_provider_id(provider_id).value_or(std::string(provider_id));
  const auto runtime = llm_runtime_config(id, std::nullopt);
  if (runtime && runtime->endpoint && runtime->endpoint->protocol) {
    const std::string& protocol = *runtime->endpoint->protocol;
    if (protocol == "azure_openai") return ChatProviderKind::AzureOpenAi;
    if (protocol == "ollama_native") return ChatProviderKind::Ollama;
    if (protocol == "google_native") return ChatProviderKind::Google;
    return ChatProviderKind::OpenAiCompatible;
  }
  if (id == "ollama") return ChatProviderKind::Ollama;
  if (id == "google") return ChatProviderKind::Google;
  if (id == "azure_openai") return ChatProviderKind::AzureOpenAi;
  return ChatProviderKind::OpenAiCompatible;
}

base::Result<LlmConfig> from_catalog_provider(std::string_view provider_id, std::optional<std::string_view> model,
                                              std::string_view api_key) {
  const auto runtime = llm_runtime_config(provider_id, model);
  if (!runtime) {
    return base::fail("provider " + std::string(provider_id) + " does not support llm.chat_stream in provider catalog");
  }
  const ChatProviderKind kind = llm_provider_for_catalog_id(runtime->provider_id);
  LlmConfig config;
  config.endpoint = runtime->endpoint ? runtime->endpoint->url : std::string(openai::config::default_llm_endpoint());
  config.model = runtime->model.upstream_model_id;
  config.api_key = std::string(api_key);
  config.provider = kind;
  if (const auto it = runtime->runtime_values.find("api_version");
      it != runtime->runtime_values.end() && it->second.is_string()) {
    config.api_version = it->second.get<std::string>();
  }
  if (kind == ChatProviderKind::OpenAiCompatible) config.provider_label = runtime->provider_id;
  return config;
}

}  // namespace kivo_llm::catalog
