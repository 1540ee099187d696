#include "kivo_voice_engine/config.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kivo_voice_engine/config/runtime_builder.h"

namespace kivo_voice_engine::config {
namespace {

using provider_catalog::RuntimeEndpoint;
using provider_catalog::RuntimeProviderConfig;
using runtime_builder::build_asr_config;
using runtime_builder::RuntimeConfigOverrides;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultOnnxProvider, ReadsTheTrimmedVariable) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "coreml"}, {"", "coreml"}, {" \t ", "coreml"}, {"  cuda \n", "cuda"}, {"\xff\xfe", "coreml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("KIVO_ONNX_PROVIDER", c.value);
    EXPECT_EQ(default_onnx_provider(), c.expected);
    EXPECT_EQ(ParaformerAsrConfig{}.onnx_provider, c.expected);
  }
}

TEST(AsrConfigDefaults, StreamingWithTransducerOnlyAtTheTop) {
  AsrConfig config;
  ASSERT_TRUE(config.is<StreamingAsrConfig>());
  const auto& streaming = std::get<StreamingAsrConfig>(config.value);
  EXPECT_EQ(streaming.model_type, "transducer");
  EXPECT_EQ(streaming.model_dir, "streaming_zipformer");
  EXPECT_EQ(StreamingAsrConfig{}.model_type, "");
  EXPECT_FLOAT_EQ(StreamingAsrConfig{}.endpoint_silence_without_speech_s, 2.4f);
  const BraskenAsrConfig brasken;
  EXPECT_EQ(brasken.model_id, "Qwen/Qwen3-ASR-0.6B");
  EXPECT_EQ(brasken.count_d, 512u);
}

// A small catalog: "volcano" and "volcengine" name one family; "xai" has no endpoint.
std::optional<RuntimeProviderConfig> fake_catalog(std::string_view ref, std::string_view capability,
                                                  std::optional<std::string_view> model,
                                                  std::optional<std::string_view>) {
  if (capability != "asr.stream") return std::nullopt;
  RuntimeProviderConfig c;
  if (ref == "volcano" || ref == "volcengine") {
    c.provider_id = "volcengine";
    c.model_id = model ? std::string(*model) : "volc.bigasr.default";
    c.endpoint = RuntimeEndpoint{"wss://volc.test/asr"};
    c.fields["language"] = "en-US";
    c.fields["proxy"] = 8080;
    return c;
  }
  if (ref == "xai") {
    c.provider_id = "xai";
    c.model_id = "grok-stt";
    c.fields["language"] = "fr";
    c.fields["proxy"] = "http://proxy.test:3128";
    return c;
  }
  if (ref == "msedge") {
    c.provider_id = "msedge";
    return c;
  }
  return std::nullopt;
}

TEST(BuildAsrConfig, VolcanoFamilyWhicheverAlias) {
  for (const char* ref : {"volcano", "volcengine"}) {
    SCOPED_TRACE(ref);
    auto overrides = RuntimeConfigOverrides{}.credential("access_key", "first").credential("access_key", "ak");
    auto config = build_asr_config(ref, std::move(overrides).credential("asr_app_key", "app"), std::nullopt, fake_catalog);
    ASSERT_TRUE(config.has_value()) << config.error();
    ASSERT_TRUE(config->is<VolcanoAsrConfig>());
    const auto& v = std::get<VolcanoAsrConfig>(config->value);
    EXPECT_EQ(v.endpoint_url, "wss://volc.test/asr");
    EXPECT_EQ(v.access_key, "ak");
    EXPECT_EQ(v.app_key, "app");
    EXPECT_EQ(v.resource_id, "volc.bigasr.default");
    EXPECT_EQ(v.language, "en-US");
    EXPECT_EQ(v.proxy, std::nullopt);  // a number is no proxy
    EXPECT_EQ(v.bearer_token, std::nullopt);
  }
}

TEST(BuildAsrConfig, OverridesWinAndCloudKeepsItsOwnRules) {
  RuntimeConfigOverrides overrides;
  overrides.fields["language"] = "de";
  auto volcano = build_asr_config("volcano", overrides, std::string("res-2"), fake_catalog);
  ASSERT_TRUE(volcano.has_value());
  EXPECT_EQ(std::get<VolcanoAsrConfig>(volcano->value).language, "de");
  EXPECT_EQ(std::get<VolcanoAsrConfig>(volcano->value).resource_id, "res-2");
  EXPECT_EQ(std::get<VolcanoAsrConfig>(volcano->value).access_key, "");

  auto cloud = build_asr_config("xai", RuntimeConfigOverrides{}.credential("api_key", "k"), std::nullopt, fake_catalog);
  ASSERT_TRUE(cloud.has_value());
  const auto& c = std::get<CloudAsrConfig>(cloud->value);
  EXPECT_EQ(c.vendor, "xai");
  EXPECT_EQ(c.base_url, "");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.model, "grok-stt");
  EXPECT_EQ(c.language, std::nullopt);  // only an override sets the cloud language
  EXPECT_EQ(c.proxy, "http://proxy.test:3128");
  EXPECT_EQ(c.sample_rate, 16000u);
}

TEST(BuildAsrConfig, Refusals) {
  auto unknown = build_asr_config("Volcano", {}, std::nullopt, fake_catalog);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "provider Volcano does not support asr.stream");
  auto no_builder = build_asr_config("msedge", {}, std::nullopt, fake_catalog);
  ASSERT_FALSE(no_builder.has_value());
  EXPECT_EQ(no_builder.error(), "provider msedge does not have an engine ASR builder for asr.stream");
  auto unknown_builtin = build_asr_config("no-such-provider", {}, std::nullopt);
  ASSERT_FALSE(unknown_builtin.has_value());
  EXPECT_EQ(unknown_builtin.error(), "provider no-such-provider does not support asr.stream");
}

// The built-in lookup is the provider catalog: an alias reaches the Volcano family with
// the service's resource id, endpoint and language.
TEST(BuildAsrConfig, BuiltInCatalog) {
  auto volcano = build_asr_config("Volcano", RuntimeConfigOverrides{}.credential("access_key", "a"), std::nullopt);
  ASSERT_TRUE(volcano.has_value()) << volcano.error();
  const auto& v = std::get<VolcanoAsrConfig>(volcano->value);
  EXPECT_EQ(v.resource_id, "volc.bigasr.sauc.duration");
  EXPECT_EQ(v.endpoint_url, "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(v.language, "zh-CN");
  EXPECT_EQ(v.access_key, "a");

  auto cloud = build_asr_config("xai", RuntimeConfigOverrides{}.credential("api_key", "k"), std::nullopt);
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  const auto& c = std::get<CloudAsrConfig>(cloud->value);
  EXPECT_EQ(c.model, "stt");  // the API's model name, not the catalog entry "xai/stt"
  EXPECT_EQ(c.base_url, "https://api.x.ai/v1");
  EXPECT_EQ(c.sample_rate, 16000u);
}

}  // namespace
}  // namespace kivo_voice_engine::config
