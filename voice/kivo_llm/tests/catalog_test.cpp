// Chat-client configurations from the shipped provider family catalog.
#include "kivo_llm/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_llm/connector.h"

namespace kivo_llm::catalog {
namespace {

using openai::config::ChatProviderKind;

TEST(CatalogBridge, DialectOfCatalogIds) {
  const std::vector<std::pair<std::string, ChatProviderKind>> cases = {
      {"ollama", ChatProviderKind::Ollama},           {"GEMINI", ChatProviderKind::Google},
      {"Azure", ChatProviderKind::AzureOpenAi},       {"azure_openai", ChatProviderKind::AzureOpenAi},
      {"deepseek", ChatProviderKind::OpenAiCompatible}, {"murmex-cloud", ChatProviderKind::OpenAiCompatible},
      {"zhipu", ChatProviderKind::OpenAiCompatible},  {"no-such-vendor", ChatProviderKind::OpenAiCompatible},
  };
  for (const auto& [id, kind] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(llm_provider_for_catalog_id(id), kind);
  }
}

TEST(CatalogBridge, ConfigurationsFromFamilies) {
  auto deepseek = from_catalog_provider("DeepSeek", "deepseek/deepseek-v4-pro", " sk-1 ");
  ASSERT_TRUE(deepseek.has_value()) << deepseek.error();
  EXPECT_EQ(deepseek->endpoint, "https://api.deepseek.com/v1");
  EXPECT_EQ(deepseek->model, "deepseek-v4-pro");
  EXPECT_EQ(deepseek->api_key, " sk-1 ");
  EXPECT_EQ(deepseek->provider, ChatProviderKind::OpenAiCompatible);
  EXPECT_EQ(deepseek->provider_label, "deepseek");
  EXPECT_EQ(deepseek->max_tokens, 512U);
  // The label reaches the vendor switch of the body.
  auto plan = connector::build_request_plan(*deepseek, {}, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->url, "https://api.deepseek.com/v1/chat/completions");
  EXPECT_TRUE(plan->body.contains("thinking"));

  // A model of another family falls back to the family's default.
  auto ollama = from_catalog_provider("ollama", "gpt-5.5", "");
  ASSERT_TRUE(ollama.has_value()) << ollama.error();
  EXPECT_EQ(ollama->provider, ChatProviderKind::Ollama);
  EXPECT_EQ(ollama->model, "qwen3.5:0.8b");
  EXPECT_EQ(ollama->endpoint, "http://127.0.0.1:11434/api/chat");
  EXPECT_FALSE(ollama->provider_label.has_value());

  auto google = from_catalog_provider("gemini", std::nullopt, "g");
  ASSERT_TRUE(google.has_value()) << google.error();
  EXPECT_EQ(google->provider, ChatProviderKind::Google);
  EXPECT_EQ(google->model, "gemini-3.5-flash");
  EXPECT_FALSE(google->provider_label.has_value());
}

TEST(CatalogBridge, FamiliesWithoutChatModelsFail) {
  for (const std::string id : {"azure_openai", "zhipu", "msedge", "murmex-cloud"}) {
    SCOPED_TRACE(id);
    auto config = from_catalog_provider(id, std::nullopt, "k");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), "provider " + id + " does not support llm.chat_stream in provider catalog");
  }
}

}  // namespace
}  // namespace kivo_llm::catalog
