// The bridge from the provider family catalog to a chat-client configuration: the
// chat-streaming runtime configuration of a provider, its dialect, and a ready
// configuration for a provider id.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "kivo_llm/openai/config.h"
#include "kivo_provider_catalog/catalog.h"

namespace kivo_llm::catalog {

// The family catalog's runtime configuration for "llm.chat_stream" (the model id
// optional, no voice), or nothing.
[[nodiscard]] std::optional<kivo_provider_catalog::RuntimeProviderConfig> llm_runtime_config(
    std::string_view provider_id, std::optional<std::string_view> model);

// The dialect of a catalog id, from its endpoint's protocol, else from the id
// ("ollama", "google", "azure_openai"); anything unrecognised is OpenAiCompatible.
[[nodiscard]] openai::config::ChatProviderKind llm_provider_for_catalog_id(std::string_view provider_id);

// The defaults with the catalog's endpoint, upstream model id and dialect, the key as
// given, the "api_version" runtime value and, for OpenAI-compatible vendors, the
// family id as provider label. Fails with "provider <id> does not support
// llm.chat_stream in provider catalog".
[[nodiscard]] base::Result<openai::config::LlmConfig> from_catalog_provider(std::string_view provider_id,
                                                                          std::optional<std::string_view> model,
                                                                          std::string_view api_key);

}  // namespace kivo_llm::catalog
