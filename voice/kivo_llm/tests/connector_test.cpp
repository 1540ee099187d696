// Request plans: golden URL, headers and body per dialect, URL rules, vendor body
// switches, message mapping and the errors of the image and header checks.
#include "kivo_llm/connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_llm::connector {
namespace {

using openai::config::ChatProviderKind;
using openai::config::LlmConfig;
using types::ChatImage;
using types::ChatImageMediaType;
using types::ChatMessage;
using types::ChatTool;
using types::ChatToolCall;

base::json::Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(base::json::Value());
}

std::vector<ChatMessage> system_and_user() {
  return {ChatMessage::text("system", "Be brief."), ChatMessage::text("user", "Hi")};
}

RequestPlan plan_of(const LlmConfig& config, std::vector<ChatMessage> messages, std::vector<ChatTool> tools = {}) {
  auto plan = build_request_plan(config, std::move(messages), std::move(tools));
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(RequestPlan{});
}

TEST(RequestPlan, OpenAiCompatibleGolden) {
  LlmConfig config = LlmConfig::openai_compatible("https://llm.example/v1/", "gpt-x", "  sk-secret \n");
  auto tool = ChatTool::make_function("lookup", "Find a word", parse(R"({"type":"object"})"));
  const RequestPlan plan = plan_of(config, system_and_user(), {tool});
  EXPECT_EQ(plan.url, "https://llm.example/v1/chat/completions");
  EXPECT_EQ(plan.headers, (base::http::Headers{{"Authorization", "Bearer sk-secret"}}));
  EXPECT_EQ(plan.stream_format, StreamFormat::OpenAiSse);
  // Keys in lexicographic order, the temperature as the f32 widened to f64.
  EXPECT_EQ(base::json::write(plan.body),
            R"({"max_tokens":512,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"gpt-x","stream":true,"temperature":0.699999988079071,)"
            R"("tools":[{"function":{"description":"Find a word","name":"lookup","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(RequestPlan, OllamaGolden) {
  LlmConfig config;  // the defaults: Ollama at the local endpoint
  config.max_tokens = 0;
  config.json_response = true;
  const RequestPlan plan = plan_of(config, system_and_user(), {ChatTool::make_function("t", "", {})});
  EXPECT_EQ(plan.url, "http://127.0.0.1:11434/api/chat");
  EXPECT_TRUE(plan.headers.empty());
  EXPECT_EQ(plan.stream_format, StreamFormat::OllamaNdjson);
  EXPECT_EQ(base::json::write(plan.body),
            R"({"format":"json","messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"qwen2.5:7b","options":{"num_predict":0,"temperature":0.699999988079071},"stream":true,"think":false})");
}

TEST(RequestPlan, GeminiGolden) {
  LlmConfig config;
  config.provider = ChatProviderKind::Google;
  config.model = "  models/gemini-pro ";
  config.api_key = " g-key ";
  config.max_tokens = 0;
  std::vector<ChatMessage> messages = system_and_user();
  messages.push_back(ChatMessage::text("assistant", "Hello"));
  messages.push_back(ChatMessage::tool_result("call_1", "42"));
  const RequestPlan plan = plan_of(config, messages, {ChatTool::make_function("t", "", {})});
  EXPECT_EQ(plan.url,
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-pro:streamGenerateContent?alt=sse&key=g-key");
  EXPECT_TRUE(plan.headers.empty());
  EXPECT_EQ(plan.stream_format, StreamFormat::GoogleSse);
  EXPECT_EQ(base::json::write(plan.body),
            R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"},{"parts":[{"text":"Hello"}],"role":"model"},)"
            R"({"parts":[{"text":"42"}],"role":"user"}],"generationConfig":{"temperature":0.699999988079071},)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})");

  // An endpoint that already holds the method, "alt" and "key" gets no second ones.
  config.endpoint = "https://proxy.example/x:streamGenerateContent?alt=sse&key=other";
  config.max_tokens = 64;
  config.json_response = true;
  const RequestPlan kept = plan_of(config, {ChatMessage::text("user", "Hi")});
  EXPECT_EQ(kept.url, config.endpoint);
  EXPECT_EQ(kept.body["generationConfig"],
            parse(R"({"maxOutputTokens":64,"responseMimeType":"application/json","temperature":0.699999988079071})"));
}

TEST(RequestPlan, AzureGolden) {
  LlmConfig config;
  config.provider = ChatProviderKind::AzureOpenAi;
  config.endpoint = "https://res.openai.azure.com/";
  config.model = "my-deploy";
  config.api_key = "az-key";
  config.api_version = "2024-06-01";
  config.max_tokens = 0;
  const RequestPlan plan = plan_of(config, {ChatMessage::text("user", "Hi")});
  EXPECT_EQ(plan.url, "https://res.openai.azure.com/openai/deployments/my-deploy/chat/completions?api-version=2024-06-01");
  EXPECT_EQ(plan.headers, (base::http::Headers{{"api-key", "az-key"}}));
  EXPECT_EQ(base::json::write(plan.body),
            R"({"messages":[{"content":"Hi","role":"user"}],"stream":true,"temperature":0.699999988079071})");

  // At the default endpoint the URL is relative: the caller must set a base.
  config.endpoint = std::string(openai::config::default_llm_endpoint());
  config.api_version.reset();
  EXPECT_EQ(plan_of(config, {}).url, "/openai/deployments/my-deploy/chat/completions");
}

TEST(RequestPlan, UrlRules) {
  struct Case {
    const char* name;
    ChatProviderKind kind;
    std::string endpoint;
    std::string url;
  };
  const std::string local(openai::config::default_llm_endpoint());
  const std::vector<Case> cases = {
      {"openai-compatible at the default", ChatProviderKind::OpenAiCompatible, local,
       "https://api.openai.com/v1/chat/completions"},
      {"deepseek at the default", ChatProviderKind::DeepSeek, local, "https://api.deepseek.com/v1/chat/completions"},
      {"zhipu at the default", ChatProviderKind::Zhipu, local, "https://open.bigmodel.cn/api/paas/v4/chat/completions"},
      {"ollama at the default", ChatProviderKind::Ollama, local, local},
      {"ollama base with slashes", ChatProviderKind::Ollama, "http://box:11434//", "http://box:11434/api/chat"},
      {"already ends in the path", ChatProviderKind::OpenAi, "https://h/v1/chat/completions",
       "https://h/v1/chat/completions"},
      {"contains the path", ChatProviderKind::OpenAi, "https://h/chat/completions?x=1", "https://h/chat/completions?x=1"},
      {"azure full URL kept", ChatProviderKind::AzureOpenAi, "https://a/openai/deployments/d/chat/completions",
       "https://a/openai/deployments/d/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LlmConfig config;
    config.provider = c.kind;
    config.endpoint = c.endpoint;
    EXPECT_EQ(plan_of(config, {}).url, c.url);
  }
}

TEST(RequestPlan, BlankKeySendsNoAuthentication) {
  for (const auto kind : {ChatProviderKind::OpenAiCompatible, ChatProviderKind::Ollama, ChatProviderKind::AzureOpenAi,
                          ChatProviderKind::Google}) {
    LlmConfig config;
    config.provider = kind;
    config.api_key = " \t ";
    const RequestPlan plan = plan_of(config, {});
    EXPECT_TRUE(plan.headers.empty());
    EXPECT_EQ(plan.url.find("key="), std::string::npos);
  }
}

TEST(RequestPlan, VendorReasoningSwitches) {
  struct Case {
    const char* name;
    ChatProviderKind kind;
    std::optional<std::string> label;
    std::string model;
    bool thinking_off;
    bool enable_thinking_false;
  };
  const std::vector<Case> cases = {
      {"deepseek label", ChatProviderKind::OpenAiCompatible, "deepseek", "m", true, false},
      {"volcengine label", ChatProviderKind::OpenAiCompatible, "volcengine", "m", true, false},
      {"deepseek kind", ChatProviderKind::DeepSeek, std::nullopt, "m", true, false},
      {"cloud deepseek model", ChatProviderKind::OpenAiCompatible, "murmex-cloud", " DeepSeek/deepseek-v4-flash", true,
       false},
      {"segment only ends in deepseek", ChatProviderKind::OpenAiCompatible, "murmex-cloud", "xdeepseek/v4", false,
       false},
      {"aliyun label", ChatProviderKind::OpenAiCompatible, "aliyun", "qwen", false, true},
      {"aliyun kind", ChatProviderKind::Aliyun, std::nullopt, "qwen", false, true},
      {"plain", ChatProviderKind::OpenAiCompatible, "openai-compatible", "gpt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LlmConfig config;
    config.provider = c.kind;
    config.provider_label = c.label;
    config.model = c.model;
    const RequestPlan plan = plan_of(config, {});
    EXPECT_EQ(plan.body.contains("thinking"), c.thinking_off);
    if (c.thinking_off) {
      EXPECT_EQ(plan.body["thinking"], parse(R"({"type":"disabled"})"));
    }
    EXPECT_EQ(plan.body.contains("enable_thinking"), c.enable_thinking_false);
    if (c.enable_thinking_false) {
      EXPECT_EQ(plan.body["enable_thinking"], false);
    }
  }
}

TEST(RequestPlan, TemperatureAndJsonMode) {
  LlmConfig config = LlmConfig::openai_compatible("https://h/v1", "m", "");
  config.temperature = std::numeric_limits<float>::quiet_NaN();
  config.json_response = true;
  const RequestPlan plan = plan_of(config, {});
  EXPECT_TRUE(plan.body["temperature"].is_null());
  EXPECT_EQ(plan.body["response_format"], parse(R"({"type":"json_object"})"));
}

TEST(MessageMapping, ToolExchangeForOpenAi) {
  ChatMessage assistant = ChatMessage::text("assistant", "");
  assistant.tool_calls = {ChatToolCall::make_function("call_1", "lookup", R"({"w":"x"})")};
  auto mapped = openai_message(assistant);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, parse(R"({"content":"","role":"assistant",)"
                           R"("tool_calls":[{"function":{"arguments":"{\"w\":\"x\"}","name":"lookup"},"id":"call_1","type":"function"}]})"));
  auto tool = openai_message(ChatMessage::tool_result("call_1", "done"));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, parse(R"({"content":"done","role":"tool","tool_call_id":"call_1"})"));
}

TEST(MessageMapping, ImagesPerDialect) {
  ChatMessage picture = ChatMessage::text("user", "");
  picture.images = {ChatImage{ChatImageMediaType::Png, " iVBOR "}};
  auto openai = openai_message(picture);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ(*openai, parse(R"({"content":[{"image_url":{"url":"data:image/png;base64, iVBOR "},"type":"image_url"}],"role":"user"})"));

  picture.content = "What is it?";
  picture.images.push_back(ChatImage{ChatImageMediaType::Webp, "UklG"});
  auto ollama = ollama_message(picture);
  ASSERT_TRUE(ollama.has_value());
  EXPECT_EQ(*ollama, parse(R"({"content":"What is it?","images":[" iVBOR ","UklG"],"role":"user"})"));

  auto google = google_messages({picture});
  ASSERT_TRUE(google.has_value());
  EXPECT_EQ(google->contents,
            parse(R"([{"parts":[{"text":"What is it?"},{"inlineData":{"data":" iVBOR ","mimeType":"image/png"}},)"
                  R"({"inlineData":{"data":"UklG","mimeType":"image/webp"}}],"role":"user"}])"));
  EXPECT_TRUE(google->system_parts.empty());
}

TEST(MessageMapping, ImageAndHeaderErrors) {
  const auto with_image = [](std::string role, std::string data) {
    ChatMessage m = ChatMessage::text(std::move(role), "x");
    m.images = {ChatImage{ChatImageMediaType::Jpeg, std::move(data)}};
    return m;
  };
  ChatMessage tool_image = with_image("user", "abc");
  tool_image.tool_call_id = "c";
  struct Case {
    const char* name;
    ChatProviderKind kind;
    ChatMessage message;
    std::string api_key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank image", ChatProviderKind::OpenAiCompatible, with_image("user", " \n "), "", "chat image base64 payload is empty"},
      {"data URL", ChatProviderKind::Ollama, with_image("user", "  data:image/png;base64,AA"), "",
       "chat image payload must not include a data URL prefix"},
      {"assistant image openai", ChatProviderKind::OpenAiCompatible, with_image("assistant", "abc"), "",
       "only user chat messages can contain images"},
      {"assistant image ollama", ChatProviderKind::Ollama, with_image("assistant", "abc"), "",
       "only user chat messages can contain images"},
      {"tool fields openai", ChatProviderKind::AzureOpenAi, tool_image, "", "image chat messages cannot contain tool fields"},
      {"system image gemini", ChatProviderKind::Gemini, with_image("system", "abc"), "",
       "system chat messages cannot contain images"},
      {"tool fields gemini", ChatProviderKind::Google, tool_image, "",
       "Google native image mapping does not support tool message fields"},
      // The header is checked before the messages.
      {"control byte in key", ChatProviderKind::OpenAiCompatible, with_image("user", ""), "sk\x01x", "invalid header value"},
      {"line feed in azure key", ChatProviderKind::AzureOpenAi, ChatMessage::text("user", "x"), "a\nb",
       "invalid header value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LlmConfig config;
    config.provider = c.kind;
    config.api_key = c.api_key;
    auto plan = build_request_plan(config, {ChatMessage::text("user", "ok"), c.message}, {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
  base::http::Headers headers;
  EXPECT_EQ(insert_header(headers, "bad name", "v").error(), "invalid header name");
  EXPECT_TRUE(insert_header(headers, "X-Tab", "a\tb\x80").has_value());
}

TEST(MessageMapping, JsonFormLeavesEmptyFieldsOut) {
  const ChatMessage plain = ChatMessage::text("user", "hi");
  EXPECT_EQ(base::json::encode(plain), R"({"role":"user","content":"hi"})");
  auto back = base::json::decode<ChatMessage>(R"({"role":"tool","content":"r","tool_call_id":"c"})");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, ChatMessage::tool_result("c", "r"));
  ChatMessage full = plain;
  full.images = {ChatImage{ChatImageMediaType::Gif, "R0lG"}};
  full.tool_calls = {ChatToolCall::make_function("i", "n", "{}")};
  auto round = base::json::decode<ChatMessage>(base::json::encode(full));
  ASSERT_TRUE(round.has_value()) << round.error();
  EXPECT_EQ(*round, full);
}

TEST(Redaction, KeyParametersAreMasked) {
  EXPECT_EQ(redact_url_keys("connect https://h/m:stream?alt=sse&key=AIzaSecret failed"),
            "connect https://h/m:stream?alt=sse&key=*** failed");
  EXPECT_EQ(redact_url_keys("https://h/?key=abc&x=1"), "https://h/?key=***&x=1");
  EXPECT_EQ(redact_url_keys("monkey=banana api-key=x"), "monkey=banana api-key=x");
}

}  // namespace
}  // namespace kivo_llm::connector
