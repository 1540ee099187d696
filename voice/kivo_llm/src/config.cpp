// The chat-client configuration's defaults and constructors.
#include "kivo_llm/openai/config.h"

#include <utility>

namespace kivo_llm::openai::config {

std::string_view default_llm_endpoint() noexcept { return "http://127.0.0.1:11434/api/chat"; }

std::string_view default_base_url(ChatProviderKind kind) noexcept {
  // The vendors' public API roots.
  switch (kind) {
    case ChatProviderKind::Ollama: return default_llm_endpoint();
    case ChatProviderKind::OpenAi:
    case ChatProviderKind::OpenAiCompatible: return "https://api.openai.com/v1";
    case ChatProviderKind::DeepSeek: return "https://api.deepseek.com/v1";
    case ChatProviderKind::Google:
    case ChatProviderKind::Gemini: return "https://generativelanguage.googleapis.com/v1beta";
    case ChatProviderKind::Xai: return "https://api.x.ai/v1";
    case ChatProviderKind::Aliyun: return "https://dashscope.aliyuncs.com/compatible-mode/v1";
    case ChatProviderKind::AzureOpenAi: return "";
    case ChatProviderKind::Kimi:
    case ChatProviderKind::Moonshot: return "https://api.moonshot.cn/v1";
    case ChatProviderKind::Zhipu: return "https://open.bigmodel.cn/api/paas/v4";
  }
  return "";
}

LlmConfig LlmConfig::openai_compatible(std::string endpoint, std::string model, std::string api_key) {
  LlmConfig config;
  config.endpoint = std::move(endpoint);
  config.model = std::move(model);
  config.api_key = std::move(api_key);
  config.provider = ChatProviderKind::OpenAiCompatible;
  config.provider_label = "openai-compatible";
  return config;
}

}  // namespace kivo_llm::openai::config
