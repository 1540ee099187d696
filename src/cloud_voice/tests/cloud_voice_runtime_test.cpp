// The recognition configuration selection: the ref restriction, the maker's WebSocket URL
// rules, every builder with its errors, the local builders, and the pruning of active
// models.
#include "app_lib/app_handle.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/ipc/events.h"

#include <gtest/gtest.h>

namespace app_lib::cloud_voice {
namespace {

using kivo_voice_engine::BraskenAsrConfig;
using kivo_voice_engine::CloudAsrConfig;
using kivo_voice_engine::ParaformerAsrConfig;
using kivo_voice_engine::StreamingAsrConfig;
using kivo_voice_engine::VolcanoAsrConfig;

constexpr std::string_view kCanonicalUrl = "wss://voice.murmex.app/proxy/asr/ws?model=volcengine%2Fseed-asr";
const std::optional<std::string> kToken = std::string("tok-1");

base::EnvLookup no_env() { return base::map_env({}); }

std::string error_of(const base::Result<AsrConfig>& r) { return r ? std::string("<ok>") : r.error(); }

CloudVoiceConfig canonical() { return with_canonical_murmex_profile(CloudVoiceConfig{}, no_env()); }

CloudVoiceConfig with_maker(GenericCloudVoiceProviderConfig profile) {
  CloudVoiceConfig config;
  config.providers.emplace("murmex-cloud", std::move(profile));
  return config;
}

TEST(CloudVoiceSelection, EveryRequestedRefEndsAtTheMakersConfiguration) {
  const CloudVoiceConfig config = canonical();
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>(), std::optional<std::string>("murmex-cloud"),
        std::optional<std::string>(" murmex-cloud/seed-asr "), std::optional<std::string>("volcengine/seed-asr"),
        std::optional<std::string>("gpt-4o-transcribe"), std::optional<std::string>("dashscope"),
        std::optional<std::string>("paraformer"), std::optional<std::string>("")}) {
    const std::string ref = restrict_asr_ref(requested);
    auto built = build_asr_config_for_settings(config, ref, kToken, no_env());
    ASSERT_TRUE(built) << built.error();
    const auto& volcano = std::get<VolcanoAsrConfig>(built->value);
    EXPECT_EQ(volcano.endpoint_url, kCanonicalUrl) << requested.value_or("<none>");
    EXPECT_EQ(volcano.bearer_token, kToken);
    EXPECT_EQ(volcano.access_key, "");
    EXPECT_EQ(volcano.app_key, "");
    EXPECT_EQ(volcano.resource_id, "");
    EXPECT_EQ(volcano.language, "zh-CN");
    EXPECT_EQ(volcano.proxy, std::nullopt);
  }
  EXPECT_EQ(restrict_asr_ref(std::string(" murmex-cloud ")), "murmex-cloud");
}

TEST(CloudVoiceSelection, SignedOutFailsEvenWithACompleteProfile) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto built = build_murmex_asr_config(canonical(), "murmex-cloud/seed-asr", token, no_env());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "请先登录后再使用语音输入");
  }
}

TEST(CloudVoiceSelection, EndpointsBecomeTheRecognitionWebSocketUrl) {
  struct Case {
    std::string endpoint;
    std::string asr_model;  // the profile's "asr.stream" (empty: none)
    std::string expected;   // the URL, or the error text
    bool ok;
  };
  const std::string scheme_error = "Murmex endpoint must use https, except localhost in debug builds";
  const Case cases[] = {
      {"https://h.example/v1/", "", "wss://h.example/proxy/asr/ws?model=volcengine%2Fseed-asr", true},
      {"https://h.example/api/v1", "", "wss://h.example/api/proxy/asr/ws?model=volcengine%2Fseed-asr", true},
      {"https://h.example/v1/v1", "", "wss://h.example/v1/proxy/asr/ws?model=volcengine%2Fseed-asr", true},
      {"  https://h.example:8443//  ", "", "wss://h.example:8443/proxy/asr/ws?model=volcengine%2Fseed-asr", true},
      {"https://h.example", "murmex-cloud/seed-asr", "wss://h.example/proxy/asr/ws?model=volcengine%2Fseed-asr",
       true},
      {"https://h.example", "custom/model x", "wss://h.example/proxy/asr/ws?model=custom%2Fmodel%20x", true},
      // Nothing of the model text can end the value or add to the query.
      {"https://h.example", "m&token=x#frag?y%41", "wss://h.example/proxy/asr/ws?model=m%26token%3Dx%23frag%3Fy%2541",
       true},
      {"   ", "", std::string(kCanonicalUrl), true},  // blank: the service's base URL
      {"http://localhost:8080/v1", "", scheme_error, false},
      {"wss://h.example", "", scheme_error, false},
      {"https://user:pw@h.example/v1", "", "Murmex endpoint must not contain user credentials", false},
      {"not a url", "", "Murmex endpoint is not a valid URL", false},
  };
  for (const auto& c : cases) {
    GenericCloudVoiceProviderConfig profile;
    profile.endpoint = c.endpoint;
    if (!c.asr_model.empty()) profile.models.emplace("asr.stream", c.asr_model);
    auto built = build_murmex_asr_config(with_maker(profile), "murmex-cloud/seed-asr", kToken, no_env());
    if (c.ok) {
      ASSERT_TRUE(built) << c.endpoint << ": " << built.error();
      EXPECT_EQ(std::get<VolcanoAsrConfig>(built->value).endpoint_url, c.expected) << c.endpoint;
    } else {
      ASSERT_FALSE(built) << c.endpoint;
      EXPECT_EQ(built.error(), c.expected) << c.endpoint;
    }
  }
}

TEST(CloudVoiceSelection, EnvironmentBaseUrlDrivesTheProfileAndAnHttpBaseFailsEveryStart) {
  const auto env = base::map_env({{"VITE_MURMEX_VOICE_BASE_URL", "https://later.example"},
                                  {"MURMEX_VOICE_BASE_URL", " https://dev.example/ "}});
  EXPECT_EQ(cloud_voice_http_base_url(env), "https://dev.example");
  const CloudVoiceConfig config = with_canonical_murmex_profile(CloudVoiceConfig{}, env);
  EXPECT_EQ(config.providers.at("murmex-cloud").endpoint, "https://dev.example/v1");
  auto built = build_murmex_asr_config(config, "murmex-cloud", kToken, env);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(std::get<VolcanoAsrConfig>(built->value).endpoint_url,
            "wss://dev.example/proxy/asr/ws?model=volcengine%2Fseed-asr");

  const auto http_env = base::map_env({{"MURMEX_VOICE_HTTP_BASE_URL", "http://127.0.0.1:9000"}});
  const CloudVoiceConfig http = with_canonical_murmex_profile(CloudVoiceConfig{}, http_env);
  EXPECT_EQ(http.providers.at("murmex-cloud").endpoint, "http://127.0.0.1:9000/v1");
  auto refused = build_murmex_asr_config(http, "murmex-cloud", kToken, http_env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Murmex endpoint must use https, except localhost in debug builds");
}

TEST(CloudVoiceSelection, ProxyAndModelSelectionOfTheMakerProfile) {
  GenericCloudVoiceProviderConfig profile;
  profile.endpoint = "https://h.example";
  profile.proxy = "  ";
  profile.credentials = {{"proxy", " http://proxy.local:3128 "}};
  auto built = build_murmex_asr_config(with_maker(profile), "murmex-cloud", kToken, no_env());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(std::get<VolcanoAsrConfig>(built->value).proxy, "http://proxy.local:3128");
  profile.proxy = " http://field:1 ";
  EXPECT_EQ(generic_provider_proxy(profile), "http://field:1");
  EXPECT_EQ(generic_provider_proxy(GenericCloudVoiceProviderConfig{}), std::nullopt);

  profile.models = {{"asr.stream", "murmex-cloud/seed-asr"}};
  EXPECT_EQ(murmex_selected_model(profile, "asr.stream", std::string("murmex-cloud/anything"), "fb"),
            "volcengine/seed-asr");
  EXPECT_EQ(murmex_selected_model(profile, "asr.stream", std::string(" other/x "), "fb"), "other/x");
  EXPECT_EQ(murmex_selected_model(GenericCloudVoiceProviderConfig{}, "asr.stream", std::nullopt, "fallback/m"),
            "fallback/m");
  // The built-in profile when none is stored.
  const GenericCloudVoiceProviderConfig builtin = murmex_profile(CloudVoiceConfig{}, no_env());
  EXPECT_TRUE(builtin.enabled);
  EXPECT_EQ(builtin.endpoint, "https://voice.murmex.app/v1");
  EXPECT_EQ(builtin.models, (std::map<std::string, std::string>{{"asr.stream", "murmex-cloud/seed-asr"}}));
}

TEST(CloudVoiceBuilders, VolcanoDirect) {
  VolcanoVoiceConfig volcano;
  for (auto [access, app] : {std::pair{"", "app"}, std::pair{"ak", " "}}) {
    volcano.access_key = access;
    volcano.asr_app_key = app;
    auto refused = build_volcano_asr_config(volcano);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Volcano ASR requires access key and ASR app key");
  }
  volcano.access_key = "ak";
  volcano.asr_app_key = "app";
  volcano.language = "en-US";
  auto built = build_volcano_asr_config(volcano);
  ASSERT_TRUE(built) << built.error();
  const auto& config = std::get<VolcanoAsrConfig>(built->value);
  EXPECT_EQ(config.access_key, "ak");
  EXPECT_EQ(config.app_key, "app");
  EXPECT_EQ(config.language, "en-US");
  EXPECT_FALSE(config.resource_id.empty());
  EXPECT_EQ(config.bearer_token, std::nullopt);
}

TEST(CloudVoiceBuilders, OpenAiUpload) {
  OpenAiCloudVoiceConfig openai;
  openai.api_key = "  ";
  auto refused = build_openai_asr_config(openai);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OpenAI ASR requires an API key");

  openai.api_key = "sk-o";
  openai.api_base = " https://o.example/v1 ";
  openai.proxy = " http://p:8 ";
  auto built = build_openai_asr_config(openai);
  ASSERT_TRUE(built) << built.error();
  const auto& cloud = std::get<CloudAsrConfig>(built->value);
  EXPECT_EQ(cloud, (CloudAsrConfig{"openai", " https://o.example/v1 ", "sk-o", "gpt-4o-mini-transcribe",
                                   std::nullopt, "http://p:8", 16000}));
  openai.proxy = " ";
  openai.model = "unlisted-model";
  const auto other = std::get<CloudAsrConfig>(build_openai_asr_config(openai)->value);
  EXPECT_EQ(other.model, "unlisted-model");
  EXPECT_EQ(other.proxy, std::nullopt);
}

TEST(CloudVoiceBuilders, AliyunDashscope) {
  CloudVoiceConfig config;
  auto missing = build_aliyun_asr_config(config, "aliyun");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Aliyun ASR requires provider configuration");

  GenericCloudVoiceProviderConfig profile;
  profile.credentials = {{"api_key", " "}};
  config.providers["aliyun"] = profile;
  auto no_key = build_aliyun_asr_config(config, "aliyun");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "Aliyun ASR requires an API key");

  profile.credentials = {{"api_key", "sk-a"}, {"proxy", "http://p:2"}};
  profile.endpoint = "https://dash.example/compatible-mode/v1/";
  config.providers["aliyun"] = profile;
  auto built = build_aliyun_asr_config(config, "dashscope");
  ASSERT_TRUE(built) << built.error();
  const auto& cloud = std::get<CloudAsrConfig>(built->value);
  EXPECT_EQ(cloud.vendor, "aliyun");
  EXPECT_EQ(cloud.base_url, "https://dash.example");
  EXPECT_EQ(cloud.api_key, "sk-a");
  EXPECT_EQ(cloud.model, "qwen3-asr-flash-realtime");
  EXPECT_EQ(cloud.proxy, "http://p:2");
  EXPECT_GT(cloud.sample_rate, 0u);
}

TEST(CloudVoiceBuilders, AliyunHelpers) {
  GenericCloudVoiceProviderConfig profile;
  EXPECT_EQ(aliyun_selected_asr_model_ref(profile, std::string(" alibaba ")), "aliyun/qwen3-asr-flash-realtime");
  profile.models = {{"asr.stream", "paraformer-realtime-v2"}};
  EXPECT_EQ(aliyun_selected_asr_model_ref(profile, std::nullopt), "aliyun/qwen3-asr-flash-realtime");
  EXPECT_EQ(aliyun_selected_asr_model_ref(profile, std::string("custom-x")), "custom-x");
  EXPECT_EQ(normalize_aliyun_asr_model_ref(" "), "qwen3-asr-flash-realtime");

  struct Case {
    std::string endpoint;
    std::optional<std::string> catalog;
    std::string expected;
  };
  const Case cases[] = {
      {"https://d.example/compatible-mode/v1", std::nullopt, "https://d.example"},
      {"https://d.example/compatible-mode/", std::nullopt, "https://d.example"},
      {"https://d.example/api-ws/v1/inference", std::nullopt, "https://d.example"},
      {"https://d.example/compatible-mode/v1/compatible-mode", std::nullopt, "https://d.example/compatible-mode/v1"},
      {"/compatible-mode", std::string(" wss://cat.example/ws/ "), "wss://cat.example/ws"},
      {"", std::string("  "), "https://dashscope.aliyuncs.com"},
  };
  for (const auto& c : cases) {
    profile.endpoint = c.endpoint;
    EXPECT_EQ(aliyun_asr_api_base(profile, c.catalog), c.expected) << c.endpoint;
  }
}

TEST(CloudVoiceBuilders, UnrestrictedRefsReachEachBranch) {
  const CloudVoiceConfig config = canonical();
  auto volcano = build_asr_config_for_settings(config, "volcengine/seed-asr", kToken, no_env());
  EXPECT_EQ(error_of(volcano), "Volcano ASR requires access key and ASR app key");
  auto openai = build_asr_config_for_settings(config, "gpt-4o-transcribe", kToken, no_env());
  EXPECT_EQ(error_of(openai), "OpenAI ASR requires an API key");
  auto aliyun = build_asr_config_for_settings(config, " dashscope ", kToken, no_env());
  EXPECT_EQ(error_of(aliyun), "Aliyun ASR requires provider configuration");
  auto local = build_asr_config_for_settings(config, "paraformer", kToken, no_env());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is<ParaformerAsrConfig>());
}

TEST(CloudVoiceBuilders, LocalModels) {
  EXPECT_TRUE(default_asr_config("sherpa-onnx/paraformer").is<ParaformerAsrConfig>());

  const auto paraformer = std::get<StreamingAsrConfig>(default_asr_config("streaming_paraformer_zh").value);
  EXPECT_EQ(paraformer.model_id, "sherpa-onnx/paraformer/streaming-paraformer-zh");
  EXPECT_EQ(paraformer.model_type, "paraformer");
  EXPECT_EQ(paraformer.model_dir, "streaming_zipformer");

  for (std::string_view ref : {"asr_streaming_zipformer_zh_74m", "streaming", "asr_streaming_zipformer_small_bilingual_zh_en"}) {
    const auto zipformer = std::get<StreamingAsrConfig>(default_asr_config(ref).value);
    EXPECT_EQ(zipformer.model_dir, "streaming_zipformer_small_bilingual_zh_en") << ref;
    EXPECT_EQ(zipformer.model_id, "asr_streaming_zipformer_small_bilingual_zh_en") << ref;
    EXPECT_EQ(zipformer.model_type, "transducer") << ref;
  }

  const auto qwen = std::get<BraskenAsrConfig>(default_asr_config("Qwen/Qwen3-ASR-1.7B").value);
  EXPECT_EQ(qwen.model_dir, "Qwen--Qwen3-ASR-1.7B");
  EXPECT_EQ(qwen.model_id, "Qwen/Qwen3-ASR-1.7B");
  EXPECT_EQ(qwen.number_a, 0.3f);
  EXPECT_EQ(qwen.count_d, 512u);

  // Not a recognition model, or unknown: the default configuration.
  for (std::string_view ref : {"kws_sherpa_wenetspeech_3_3m", "tts_matcha_zh_2024_05_30", "unknown", ""}) {
    const auto fallback = default_asr_config(ref);
    ASSERT_TRUE(fallback.is<StreamingAsrConfig>()) << ref;
    EXPECT_EQ(std::get<StreamingAsrConfig>(fallback.value).model_type, "transducer") << ref;
    EXPECT_EQ(std::get<StreamingAsrConfig>(fallback.value).model_id, "") << ref;
  }
}

TEST(CloudVoiceNormalisation, CanonicalProfileKeepsWhatIsNotTheMakers) {
  GenericCloudVoiceProviderConfig stored;
  stored.proxy = "http://p:1";
  stored.credentials = {{"api_key", "k"}, {"access_token", "t"}, {"region", "r"}};
  stored.models = {{"asr.stream", "x"}, {"tts.stream", "y"}, {"llm", "z"}};
  stored.voices = {{"tts.stream", "v"}, {"other", "o"}};
  stored.custom_models = {{"c", "C", "asr.stream", {}}};
  const CloudVoiceConfig out = with_canonical_murmex_profile(with_maker(stored), no_env());
  const auto& p = out.providers.at("murmex-cloud");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.endpoint, "https://voice.murmex.app/v1");
  EXPECT_EQ(p.proxy, "http://p:1");
  EXPECT_EQ(p.credentials, (std::map<std::string, std::string>{{"region", "r"}}));
  EXPECT_EQ(p.models, (std::map<std::string, std::string>{{"asr.stream", "murmex-cloud/seed-asr"}, {"llm", "z"}}));
  EXPECT_EQ(p.voices, (std::map<std::string, std::string>{{"other", "o"}}));
  EXPECT_EQ(p.custom_models, stored.custom_models);
  EXPECT_EQ(with_canonical_murmex_profile(out, no_env()), out);  // idempotent
}

TEST(CloudVoiceNormalisation, PruningClearsOnlyUnusableSelections) {
  ProviderAvailability none;
  ProviderAvailability all{true, true, true, true, true, true, true, true};
  struct Case {
    std::optional<std::string> asr;
    std::optional<std::string> tts;
    ProviderAvailability available;
    bool asr_kept;
    bool tts_kept;
  };
  const Case cases[] = {
      {"seed-asr", "volcengine/seed-tts", none, false, false},
      {"seed-asr", "volcengine/seed-tts", all, true, true},
      {"gpt-4o-mini-transcribe", "mimo", none, false, false},
      {"grok-stt", "edge/tts", none, false, false},
      {"xai/transcribe", "minimax/speech-02", none, true, false},  // only the three xAI refs
      {" dashscope ", "murmex-cloud/seed-tts", none, false, false},
      {"murmex-cloud", "murmex-cloud", none, false, false},
      {"local-model", "custom-tts", none, true, true},
      {std::nullopt, std::nullopt, none, true, true},
  };
  for (const auto& c : cases) {
    ipc::ActiveModels models{c.asr, c.tts, std::string("voice"), {{"m", "v"}}};
    const bool cleared = prune_active_models(models, c.available);
    const std::string label = c.asr.value_or("-") + " / " + c.tts.value_or("-");
    EXPECT_EQ(models.asr, c.asr_kept ? c.asr : std::nullopt) << label;
    EXPECT_EQ(models.tts, c.tts_kept ? c.tts : std::nullopt) << label;
    EXPECT_EQ(models.tts_voice.has_value(), c.tts_kept) << label;
    EXPECT_EQ(models.tts_voice_by_model.size(), 1u) << label;
    EXPECT_EQ(cleared, (c.asr && !c.asr_kept) || (c.tts && !c.tts_kept)) << label;
  }
}

}  // namespace
}  // namespace app_lib::cloud_voice
