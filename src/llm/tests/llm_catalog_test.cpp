#include "app_lib/llm/llm_catalog.h"

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/provider_catalog.h"

namespace app_lib {
namespace {

using provider_catalog::model_for_provider_capability;

TEST(AppProviderCatalog, ReadsEveryProviderAndModel) {
  const auto& providers = provider_catalog::catalog().providers;
  ASSERT_EQ(providers.size(), 13u);
  EXPECT_EQ(providers.front().id, "murmex-cloud");
  std::size_t models = 0;
  for (const auto& entry : providers) {
    for (const auto& model : entry.models) EXPECT_EQ(model.provider_id, entry.id) << model.id;
    models += entry.models.size();
  }
  EXPECT_EQ(models, 29u);
  EXPECT_EQ(provider_catalog::default_credential_scope(), "capability");
}

TEST(AppProviderCatalog, FindsProvidersAsKeys) {
  struct Case {
    std::string_view input;
    const char* id;  // null: not found
  };
  const Case cases[] = {
      {"  DashScope ", "aliyun"},
      {"Murmex-Cloud", "murmex-cloud"},
      {"ms-edge", "msedge"},
      {"ms_edge", nullptr},  // "-" and "_" differ here
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto* entry = provider_catalog::provider_by_id(c.input);
    if (!c.id) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->id, c.id);
    }
  }
}

TEST(AppProviderCatalog, ModelsByCapabilityWithoutFallback) {
  EXPECT_EQ(model_for_provider_capability("openai", "llm.chat_stream", "GPT-4O-MINI")->id, "openai/gpt-4o-mini");
  EXPECT_FALSE(model_for_provider_capability("openai", "llm.chat_stream", "gpt-4o-mini-tts"));  // a tts model
  EXPECT_FALSE(model_for_provider_capability("openai", "llm.chat_stream", "nothing-like-it"));
  EXPECT_EQ(model_for_provider_capability("openai", "llm.chat_stream")->id, "openai/gpt-5.5");
  EXPECT_EQ(model_for_provider_capability("aliyun", "asr.stream", "paraformer-realtime-v2")->id,
            "aliyun/qwen3-asr-flash-realtime");
  EXPECT_FALSE(model_for_provider_capability("nobody", "llm.chat_stream"));

  EXPECT_EQ(provider_catalog::default_endpoint_for_capability("ollama", "llm.chat_stream"),
            "http://127.0.0.1:11434/api/chat");
  EXPECT_FALSE(provider_catalog::default_endpoint_for_capability("murmex-cloud", "llm.chat_stream"));
}

TEST(LlmCatalog, ListsTheLanguageModelProviders) {
  const auto providers = llm_catalog::list_llm_providers();
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"murmex-cloud", "openai", "deepseek", "volcengine", "google", "ollama"}));
  EXPECT_FALSE(providers[0].requires_api_key);
  EXPECT_EQ(providers[0].default_base_url, llm::cloud_llm_base_url());
  EXPECT_TRUE(providers[1].requires_api_key);
  EXPECT_EQ(providers[1].models.size(), 4u);  // chat models only
  EXPECT_FALSE(providers[5].requires_api_key);
  EXPECT_EQ(providers[2].default_base_url, "https://api.deepseek.com");

  auto json = base::json::encode(providers[5]);
  EXPECT_EQ(json,
            R"({"id":"ollama","displayName":"Ollama","aliases":[],"capabilities":["llm.chat_stream"],)"
            R"("requiresApiKey":false,"defaultBaseUrl":"http://127.0.0.1:11434/api/chat","models":[{"id":)"
            R"("ollama/qwen2.5:0.5b","upstreamModelId":"qwen2.5:0.5b","displayName":"Qwen2.5 0.5B",)"
            R"("features":["local","streaming"],"default":true}]})");
}

TEST(LlmCatalog, DefaultProfiles) {
  const auto profiles = llm_catalog::default_llm_profiles();
  ASSERT_EQ(profiles.size(), 6u);
  EXPECT_EQ(profiles[0].model, "murmex-cloud/deepseek-v4-flash");
  EXPECT_EQ(profiles[3].base_url, "https://ark.cn-beijing.volces.com/api/v3");
  EXPECT_FALSE(llm_catalog::default_profile_for_provider("Murmex-Cloud"));  // exact comparison
  auto google = llm_catalog::default_profile_for_provider("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->model, "google/gemini-2.5-flash");  // the default model, not the first
  EXPECT_EQ(google->provider, "google");
  EXPECT_FALSE(google->enabled);
}

TEST(LlmCatalog, MapsModelIds) {
  struct Case {
    std::string_view provider, model, stored, runtime;
  };
  const Case cases[] = {
      {"openai", "  gpt-5.4 ", "openai/gpt-5.4", "gpt-5.4"},
      {"openai", "", "openai/gpt-5.5", "gpt-5.5"},
      {"openai", " my-finetune ", "my-finetune", "my-finetune"},
      {"deepseek", "deepseek/deepseek-v4-pro", "deepseek/deepseek-v4-pro", "deepseek-v4-pro"},
      {"ollama", "llama3:8b", "llama3:8b", "llama3:8b"},
      {"murmex-cloud", "murmex-cloud/deepseek-v4-pro", "murmex-cloud/deepseek-v4-pro", "deepseek/deepseek-v4-pro"},
      {"murmex-cloud", "unknown", "murmex-cloud/deepseek-v4-flash", "deepseek/deepseek-v4-flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.model));
    EXPECT_EQ(llm_catalog::normalize_llm_model_id(c.provider, c.model), c.stored);
    EXPECT_EQ(llm_catalog::llm_runtime_model_id(c.provider, c.model), c.runtime);
  }
  EXPECT_EQ(llm_catalog::normalize_murmex_llm_model(""), "deepseek/deepseek-v4-flash");
  EXPECT_EQ(llm_catalog::normalize_murmex_llm_model("murmex-cloud/deepseek-v4-pro"), "deepseek/deepseek-v4-pro");
}

TEST(CloudUrls, EnvironmentAndOpenAiBase) {
  const std::array<std::string_view, 2> names = {"FIRST", "SECOND"};
  EXPECT_EQ(llm::env_url(names, " https://d.example/ ", base::map_env({})), "https://d.example");
  EXPECT_EQ(llm::env_url(names, "https://d", base::map_env({{"SECOND", "https://s//"}})), "https://s");
  // The first variable that is set decides; set but empty gives the default.
  EXPECT_EQ(llm::env_url(names, "https://d", base::map_env({{"FIRST", " "}, {"SECOND", "https://s"}})), "https://d");

  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {{"https://a.example/", "https://a.example/v1"},
                        {"https://a.example/v1//", "https://a.example/v1"},
                        {"https://a.example/v1/beta", "https://a.example/v1/beta"},
                        {"https://a.example/x/chat/completions", "https://a.example/x/chat/completions"},
                        {"", "/v1"}};
  for (const auto& c : cases) EXPECT_EQ(llm::openai_compatible_base_url(c.in), c.out) << c.in;

  EXPECT_EQ(llm::validate_runtime_url(" https://a.example/v1/ ", "https"), "https://a.example/v1");
  EXPECT_EQ(llm::validate_runtime_url("not a url", "https").error(), "Murmex endpoint is not a valid URL");
  EXPECT_EQ(llm::validate_runtime_url("http://a.example/v1", "https").error(),
            "Murmex endpoint must use https, except localhost in debug builds");
  EXPECT_EQ(llm::validate_runtime_url("https://u:p@a.example/v1", "https").error(),
            "Murmex endpoint must not contain user credentials");
}

}  // namespace
}  // namespace app_lib
