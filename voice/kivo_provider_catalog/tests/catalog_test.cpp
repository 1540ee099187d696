#include "kivo_provider_catalog/catalog.h"

#include <set>

#include <gtest/gtest.h>

namespace kivo_provider_catalog::catalog {
namespace {

std::vector<std::string> keys_of(const std::vector<ProviderCredentialRequirement>& requirements) {
  std::vector<std::string> out;
  for (const auto& r : requirements) out.push_back(r.key);
  return out;
}

TEST(ProviderCatalogDocuments, ReadInOrderWithConsistentModels) {
  const std::vector<std::string> expected = {
      "openai",     "xai",     "google", "deepseek",     "ollama",       "azure_openai",
      "aliyun",     "kimi",    "zhipu",  "volcengine",   "xiaomi",       "minimax",
      "msedge",     "microsoft", "elevenlabs", "local_sherpa", "local_candle", "voice_server"};
  const auto& families = provider_families();
  ASSERT_EQ(families.size(), expected.size());
  std::size_t models = 0;
  std::set<std::string> model_ids;
  for (std::size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(families[i].id, expected[i]);
    for (const auto& m : families[i].models) {
      EXPECT_EQ(m.provider_id, families[i].id);
      EXPECT_TRUE(m.id.starts_with(families[i].id + "/")) << m.id;
      EXPECT_TRUE(model_ids.insert(m.id).second) << "duplicate " << m.id;
      EXPECT_LE(m.voices.size(), 1u);
    }
    for (const auto& e : families[i].endpoints) EXPECT_TRUE(e.is_default);
    models += families[i].models.size();
  }
  EXPECT_EQ(models, 36u);
  EXPECT_EQ(embedded_family_documents().size(), 18u);
}

TEST(ProviderCatalogLookup, NormalizesProviderIds) {
  struct Case {
    std::string_view input;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      {"Moonshot", "kimi"},
      {"AZURE", "azure_openai"},
      {"Azure-OpenAI", "azure_openai"},
      {"  gemini\t", "google"},
      {"sherpa-onnx", "local_sherpa"},
      {"kivo-voice-server", "voice_server"},
      {"ms-edge", "msedge"},
      {"ms_edge", "msedge"},  // "-" and "_" are the same here
      {"murmex-cloud", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_provider_id(c.input), c.family);
    auto family = provider_by_id(c.input);
    EXPECT_EQ(family.has_value(), c.family.has_value());
    if (family) {
      EXPECT_EQ(family->id, *c.family);
    }
  }
}

TEST(ProviderCatalogLookup, FindsModelsByAnyIdAcrossFamilies) {
  struct Case {
    std::string_view input;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {"tts", "xai/tts"},                                  // upstream id
      {"edge", "msedge/tts"},                              // alias
      {" volcano ", "volcengine/seed-asr"},                // trimmed alias
      {"openai/gpt-5.4", "openai/gpt-5.4"},                // id
      {"doubao-seed-1-6-250615", "volcengine/doubao-seed-1.6"},
      {"GPT-5.5", std::nullopt},                           // exact comparison
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto model = model_by_id(c.input);
    ASSERT_EQ(model.has_value(), c.model.has_value());
    if (model) {
      EXPECT_EQ(model->id, *c.model);
    }
  }
}

TEST(ProviderCatalogLookup, CapabilitiesDefaultsAndCredentials) {
  EXPECT_TRUE(provider_supports_capability("zhipu", kLlmChatStream));  // no model listed
  EXPECT_FALSE(provider_supports_capability("msedge", kLlmChatStream));
  EXPECT_FALSE(provider_supports_capability("nobody", kLlmChatStream));

  auto model = default_model_for_capability("openai", kAsrTranscribe);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->id, "openai/gpt-4o-transcribe");
  // No default among the capability's models: the first one.
  EXPECT_EQ(default_model_for_capability("local_candle", kAsrStream)->id, "local_candle/qwen3-asr-0.6b");
  EXPECT_FALSE(default_model_for_capability("zhipu", kLlmChatStream));

  auto endpoint = default_endpoint_for_capability("Volcano", kTtsStream);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->url.ends_with("/api/v3/tts/bidirection"));
  EXPECT_EQ(endpoint->transport, "websocket");
  EXPECT_FALSE(default_endpoint_for_capability("zhipu", kLlmChatStream));

  EXPECT_EQ(keys_of(credential_requirements_for_capability("volcengine", kVoiceRealtime)),
            (std::vector<std::string>{"access_key", "asr_app_key", "tts_app_key"}));
  EXPECT_EQ(keys_of(credential_requirements_for_capability("volcengine", kLlmChatStream)),
            (std::vector<std::string>{"api_key"}));
  EXPECT_TRUE(credential_requirements_for_capability("nobody", kLlmChatStream).empty());
  // A requirement without a scope reads as "capability".
  EXPECT_EQ(credential_requirements_for_capability("google", kLlmChatStream).at(0).scope, "capability");
}

TEST(ProviderCatalogRuntimeConfig, VolcanoRecognition) {
  auto config = build_runtime_config("volcengine", kAsrStream, "volcano");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->provider_id, "volcengine");
  EXPECT_EQ(config->capability, kAsrStream);
  EXPECT_EQ(config->model.id, "volcengine/seed-asr");
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(keys_of(config->credentials), (std::vector<std::string>{"access_key", "asr_app_key"}));
  ASSERT_TRUE(config->endpoint);
  EXPECT_TRUE(config->endpoint->url.starts_with("wss://"));
  EXPECT_TRUE(config->endpoint->url.ends_with("/api/v3/sauc/bigmodel_async"));
  ASSERT_EQ(config->config_fields.size(), 1u);
  EXPECT_EQ(config->config_fields[0].key, "language");
  EXPECT_EQ(config->runtime_values, (std::map<std::string, base::json::Value>{{"language", "zh-CN"}}));
  EXPECT_FALSE(config->voice);
}

TEST(ProviderCatalogRuntimeConfig, ModelFallsBackToTheFamilyDefault) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> model;
  };
  const Case cases[] = {
      {"unknown model", "gpt-4o-mini"},
      {"another family's model", "xai/grok-4"},
      {"another capability's model", "openai/whisper-1"},
      {"blank", "  "},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_runtime_config("openai", kLlmChatStream, c.model);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->model.id, "openai/gpt-5.5");
  }
  auto chosen = build_runtime_config("OpenAI", kLlmChatStream, "gpt-5.4-mini");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->model.id, "openai/gpt-5.4-mini");
  EXPECT_EQ(chosen->endpoint->protocol, "openai_compatible");
}

TEST(ProviderCatalogRuntimeConfig, FamiliesWithoutModelsOrKeys) {
  EXPECT_FALSE(build_runtime_config("azure_openai", kLlmChatStream));
  EXPECT_FALSE(build_runtime_config("nobody", kLlmChatStream));

  auto ollama = build_runtime_config("ollama", kLlmChatStream);
  ASSERT_TRUE(ollama);
  EXPECT_TRUE(ollama->credentials.empty());
  EXPECT_EQ(ollama->model.id, "ollama/qwen3.5:0.8b");
  EXPECT_FALSE(ollama->model.requires_api_key);
  ASSERT_TRUE(ollama->endpoint);
  EXPECT_EQ(ollama->runtime_values, (std::map<std::string, base::json::Value>{{"endpoint", ollama->endpoint->url}}));
  EXPECT_EQ(ollama->endpoint->url, "http://127.0.0.1:11434/api/chat");
}

TEST(ProviderCatalogRuntimeConfig, PicksVoicesAndFormFields) {
  auto named = build_runtime_config("xai", kTtsStream, std::nullopt, "eve");
  ASSERT_TRUE(named && named->voice);
  EXPECT_EQ(named->voice->id, "eve");
  auto unknown = build_runtime_config("xai", kTtsStream, std::nullopt, "nobody");
  ASSERT_TRUE(unknown && unknown->voice);
  EXPECT_EQ(unknown->voice->id, "eve");  // the default voice
  // Voice ids are compared untrimmed.
  auto padded = build_runtime_config("xai", kTtsStream, std::nullopt, " eve ");
  EXPECT_EQ(padded->voice->id, "eve");

  // Only ui fields of the capability are form fields; only runtime fields with a default
  // reach runtime_values.
  auto tts = build_runtime_config("minimax", kTtsStream);
  ASSERT_TRUE(tts);
  EXPECT_EQ(keys_of(tts->credentials), (std::vector<std::string>{"api_key"}));
  ASSERT_EQ(tts->config_fields.size(), 1u);
  EXPECT_EQ(tts->config_fields[0].key, "api_key");
  EXPECT_EQ(tts->runtime_values,
            (std::map<std::string, base::json::Value>{{"format", "pcm"}, {"mode", "ws"}}));
  EXPECT_EQ(tts->sample_rate, 24000u);
}

}  // namespace
}  // namespace kivo_provider_catalog::catalog
