#include "kivo_voice_provider/cloud_vendor.h"

#include <gtest/gtest.h>

#include "kivo_voice_provider/alibaba.h"
#include "kivo_voice_provider/google.h"
#include "kivo_voice_provider/openai.h"
#include "kivo_voice_provider/xai.h"

namespace kivo_voice_provider::cloud_vendor {
namespace {

TEST(CloudVendor, BuildsEachVendorsProviderFromTheSettings) {
  CloudProviderSettings s{"grok", "  https://x.example/v1 ", "k1", "m1", std::string("de"), std::string("env"), 24000};
  auto xai = std::dynamic_pointer_cast<const XaiProvider>(make_cloud_provider(s));
  ASSERT_NE(xai, nullptr);
  EXPECT_EQ(xai->client().config().api_base, "https://x.example/v1");
  EXPECT_EQ(xai->client().config().api_key, "k1");
  EXPECT_EQ(xai->client().config().language, "de");
  EXPECT_EQ(xai->client().config().sample_rate, 24000u);
  EXPECT_EQ(xai->client().config().proxy, "env");
  s.vendor = "xai";
  s.base_url = " ";
  s.language = " ";
  xai = std::dynamic_pointer_cast<const XaiProvider>(make_cloud_provider(s));
  ASSERT_NE(xai, nullptr);
  EXPECT_EQ(xai->client().config().api_base, "https://api.x.ai/v1");
  EXPECT_EQ(xai->client().config().language, "en");

  for (const char* vendor : {"aliyun", "dashscope", "alibaba"}) {
    CloudProviderSettings d{vendor, "", "k2", "qwen3-asr-flash-realtime", std::nullopt, std::nullopt, 8000};
    auto ali = std::dynamic_pointer_cast<const AlibabaProvider>(make_cloud_provider(d));
    ASSERT_NE(ali, nullptr) << vendor;
    EXPECT_EQ(ali->client().base_url, "https://dashscope.aliyuncs.com");
    EXPECT_EQ(ali->client().model, "qwen3-asr-flash-realtime");
    EXPECT_EQ(ali->sample_rate(), 8000u);
  }

  CloudProviderSettings o{"openai", "http://local/v1", "k3", "", std::nullopt, std::nullopt, 16000};
  auto openai = std::dynamic_pointer_cast<const OpenAiVoiceProvider>(make_cloud_provider(o));
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->client().config().base_url, "http://local/v1");
  EXPECT_EQ(openai->client().config().model, "gpt-4o-transcribe");
  EXPECT_EQ(openai->client().config().sample_rate, 16000u);

  for (const char* vendor : {"google", "gemini"}) {
    CloudProviderSettings g{vendor, "", "k4", "", std::nullopt, std::nullopt, 16000};
    auto google = std::dynamic_pointer_cast<const GoogleProvider>(make_cloud_provider(g));
    ASSERT_NE(google, nullptr) << vendor;
    EXPECT_EQ(google->client().config().base_url, "https://generativelanguage.googleapis.com/v1beta");
  }

  EXPECT_EQ(make_cloud_provider({"volcano", "", "", "", std::nullopt, std::nullopt, 16000}), nullptr);
  EXPECT_EQ(make_cloud_provider({"OpenAI", "", "", "", std::nullopt, std::nullopt, 16000}), nullptr);
}

}  // namespace
}  // namespace kivo_voice_provider::cloud_vendor
