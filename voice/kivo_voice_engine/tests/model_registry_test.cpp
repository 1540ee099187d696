#include "kivo_voice_engine/model_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_voice_engine::model_registry {
namespace {

TEST(ModelRegistry, MergesTheDocumentsInOrder) {
  const ModelCatalog catalog = load_catalog();
  EXPECT_EQ(catalog.schema_version, 2u);
  EXPECT_EQ(catalog.models_root, "~/.kivo/models");
  ASSERT_EQ(catalog.recommended_profiles.size(), 2u);
  EXPECT_EQ(catalog.recommended_profiles[0].asr, "asr_streaming_zipformer_bilingual_zh_en");
  std::vector<std::string> categories;
  for (const auto& m : catalog.models) categories.push_back(m.category);
  EXPECT_EQ(categories, (std::vector<std::string>{"kws", "asr", "asr", "asr", "tts", "tts", "speaker", "speaker",
                                                  "speaker", "speaker", "speaker"}));
  std::vector<std::string> providers;
  for (const auto& p : catalog.tts_providers) providers.push_back(p.id);
  EXPECT_EQ(providers, (std::vector<std::string>{"msedge", "minimax", "volcano"}));
  EXPECT_EQ(get_tts_voices("tts_kokoro_multilang_v1_0").size(), 53u);
  const auto matcha = get_model("tts_matcha_zh_2024_05_30");
  ASSERT_TRUE(matcha.has_value());
  ASSERT_EQ(matcha->extra_downloads.size(), 1u);
  EXPECT_EQ(matcha->extra_downloads[0].relative_path, "vocos-22khz-univ.onnx");
  EXPECT_TRUE(matcha->source.verified);
  EXPECT_FALSE(get_model("asr_brasken_qwen3_asr_1_7b")->source.verified);
}

TEST(ModelRegistry, ResolvesReferences) {
  struct Case {
    const char* ref;
    const char* id;  // nullptr: nothing
  };
  const Case cases[] = {
      {"streaming", "asr_streaming_zipformer_small_bilingual_zh_en"},    // alias
      {"Qwen/Qwen3-ASR-1.7B", "asr_brasken_qwen3_asr_1_7b"},             // default variant
      {"brasken/qwen3-asr/0.6b", "asr_brasken_qwen3_asr_0_6b"},          // namespace
      {"kws_sherpa_wenetspeech_3_3m", "kws_sherpa_wenetspeech_3_3m"},    // id
      {"Streaming", nullptr},                                            // case matters
      {"asr_streaming_zipformer_bilingual_zh_en", nullptr},              // a profile's dangling id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto m = get_model_by_ref(c.ref);
    if (c.id == nullptr) {
      EXPECT_FALSE(m.has_value());
    } else {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->id, c.id);
    }
  }
}

TEST(ModelRegistry, DefaultVoices) {
  struct Case {
    const char* ref;
    std::optional<std::string> voice;
  };
  const Case cases[] = {
      {"volcano", "zh_female_shuangkuaisisi_moon_bigtts"},
      {"msedge", "zh-CN-XiaoxiaoNeural"},
      {"tts_kokoro_multilang_v1_0", "zf_xiaoxiao"},
      {"minimax", "male-qn-qingse"},
      {"tts_matcha_zh_2024_05_30", "baker_female"},
      {"asr_brasken_qwen3_asr_0_6b", std::nullopt},  // a model without voices
      {"nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(get_default_tts_voice(c.ref), c.voice);
  }
  EXPECT_TRUE(get_tts_voices("asr_brasken_qwen3_asr_0_6b").empty());
  EXPECT_EQ(get_tts_provider("minimax")->voices[1].display_name, "少女");
}

TEST(ModelRegistry, DocumentRules) {
  EXPECT_EQ(check_partial_document(R"({"unknown":1,"models":[]})"), std::nullopt);
  EXPECT_EQ(check_partial_document(R"({"models":[],"models":[]})"), "duplicate field `models`");
  const auto missing = check_partial_document(R"({"tts_providers":[{"id":"x"}]})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "missing field `display_name`");
}

}  // namespace
}  // namespace kivo_voice_engine::model_registry
