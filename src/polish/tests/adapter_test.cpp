// The agent-framework completion adapter: request translation, tool choice, images on
// user turns, and real turns through the chat client against a scripted service.
#include "app_lib/polish/adapter/completion.h"

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"
#include "kivo_llm/connector.h"

namespace app_lib::agent_completion {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using kivo_llm::openai::config::ChatProviderKind;
using kivo_llm::openai::config::LlmConfig;
using Json = base::json::Value;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

ToolDefinition tool(std::string name) { return {std::move(name), "d", Json{{"type", "object"}}}; }

CompletionRequest with_user_text(std::string text) {
  CompletionRequest r;
  r.chat_history.push_back(UserMessage{{TextPart{std::move(text)}}});
  return r;
}

TEST(KivoAdapter, ConfigurationLimits) {
  struct Row {
    std::optional<std::uint64_t> max_tokens;
    std::optional<double> temperature;
    std::uint32_t want_tokens;
    float want_temperature;
  };
  const std::vector<Row> rows = {{0, 3.5, 1, 2.0f}, {5000000000ULL, -1.0, 4294967295U, 0.0f}, {77, 0.5, 77, 0.5f}};
  for (const auto& row : rows) {
    CompletionRequest r = with_user_text("hi");
    r.max_tokens = row.max_tokens;
    r.temperature = row.temperature;
    r.model = "  ";
    auto out = request_to_kivo(LlmConfig::openai_compatible("http://x/v1", "base-model", "k"), r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->config.max_tokens, row.want_tokens);
    EXPECT_FLOAT_EQ(out->config.temperature, row.want_temperature);
    EXPECT_EQ(out->config.model, "base-model");
  }
  CompletionRequest named = with_user_text("hi");
  named.model = "other";
  EXPECT_EQ(request_to_kivo(LlmConfig{}, named)->config.model, "other");
  auto empty = request_to_kivo(LlmConfig{}, CompletionRequest{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (CompletionError{CompletionError::Kind::request, "Kivo agent completion request has no messages"}));
}

TEST(KivoAdapter, MessagesPreambleDocumentsAndToolChoice) {
  CompletionRequest r;
  r.preamble = "be brief";
  r.chat_history = {SystemMessage{"sys"},
                    UserMessage{{TextPart{"a"}, ToolResultPart{"r1", std::string("call-1"), {TextPart{"x"}, ImagePart{kPng, {}, {}}, TextPart{"y"}}},
                                 TextPart{"b"}, AudioPart{"..."}}},
                    AssistantMessage{{TextPart{"t"}, ReasoningPart{{"think"}}, ToolCallPart{"c2", "f", Json{{"q", 1}}}}},
                    AssistantMessage{{ImagePart{kPng, {}, {}}}},
                    UserMessage{{ToolResultPart{"r3", std::nullopt, {}}}}};
  r.documents = {{"doc1", "body"}};
  r.tools = {tool("one"), tool("two")};
  r.tool_choice = ToolChoiceSpecific{{"missing", "two"}};
  auto out = request_to_kivo(LlmConfig{}, r);
  ASSERT_TRUE(out) << out.error().message;
  const auto& m = out->messages;
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].role, "system");
  EXPECT_EQ(m[0].content,
            "sys\n\nYou must call exactly one of these tools for this turn: missing, two. Do not return a plain-text answer.");
  EXPECT_EQ(m[1].content, "a");
  EXPECT_EQ(m[2], kivo_llm::types::ChatMessage::tool_result("call-1", "x\ny"));
  EXPECT_EQ(m[3].content, "b");
  EXPECT_EQ(m[4].role, "assistant");
  EXPECT_EQ(m[4].content, "t\nthink");
  ASSERT_EQ(m[4].tool_calls.size(), 1u);
  EXPECT_EQ(m[4].tool_calls[0].function.arguments, R"({"q":1})");
  EXPECT_EQ(m[5], kivo_llm::types::ChatMessage::tool_result("r3", ""));
  EXPECT_EQ(m[6].role, "user");
  EXPECT_NE(m[6].content.find("body"), std::string::npos);
  ASSERT_EQ(out->tools.size(), 1u);
  EXPECT_EQ(out->tools[0].function.name, "two");

  // Without a system message the preamble leads and an instruction goes first.
  CompletionRequest p = with_user_text("q");
  p.preamble = "pre";
  p.tools = {tool("one")};
  p.tool_choice = ToolChoiceRequired{};
  auto with_preamble = request_to_kivo(LlmConfig{}, p);
  ASSERT_TRUE(with_preamble);
  EXPECT_EQ(with_preamble->messages[0].content,
            "pre\n\nA tool call is required for this turn. Do not return a plain-text answer.");

  CompletionRequest none = with_user_text("q");
  none.tools = {tool("one")};
  none.tool_choice = ToolChoiceNone{};
  auto cleared = request_to_kivo(LlmConfig{}, none);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->tools.empty());
  EXPECT_EQ(cleared->messages.size(), 1u);

  const std::vector<std::pair<ToolChoice, std::string>> refusals = {
      {ToolChoiceRequired{}, "Kivo agent requires a tool but provided no tools"},
      {ToolChoiceSpecific{{}}, "Kivo agent specific tool choice contains no function names"},
      {ToolChoiceSpecific{{"zzz"}}, "Kivo agent specific tool choice does not match an available tool"}};
  for (const auto& [choice, text] : refusals) {
    CompletionRequest c = with_user_text("q");
    if (!std::holds_alternative<ToolChoiceRequired>(choice)) c.tools = {tool("one")};
    c.tool_choice = choice;
    auto refused = request_to_kivo(LlmConfig{}, c);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, text);
  }
}

TEST(KivoAdapter, ImagesJoinTheUserMessage) {
  using kivo_llm::types::ChatImageMediaType;
  const std::string jpeg = "\xff\xd8\xff\xe0jpeg";
  const std::string webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
  auto converted = message_to_kivo(UserMessage{{TextPart{"what is this?"}, ImagePart{kPng, {}, {}},
                                                ImagePart{jpeg, {}, {}}, ImagePart{"raw", std::string("image/gif"), {}},
                                                ToolResultPart{"r", {}, {TextPart{"t"}}}, ImagePart{webp, {}, {}}}});
  ASSERT_TRUE(converted) << converted.error().message;
  ASSERT_EQ(converted->size(), 3u);
  const auto& first = (*converted)[0];
  EXPECT_EQ(first.content, "what is this?");
  ASSERT_EQ(first.images.size(), 3u);
  EXPECT_EQ(first.images[0].media_type, ChatImageMediaType::Png);
  EXPECT_EQ(first.images[0].data, "iVBORw0KGgpyZXN0");
  EXPECT_EQ(first.images[1].media_type, ChatImageMediaType::Jpeg);
  EXPECT_EQ(first.images[2].media_type, ChatImageMediaType::Gif);
  EXPECT_EQ((*converted)[1].role, "tool");
  EXPECT_EQ((*converted)[2].content, "");
  ASSERT_EQ((*converted)[2].images.size(), 1u);
  EXPECT_EQ((*converted)[2].images[0].media_type, ChatImageMediaType::Webp);

  for (const ImagePart& bad : {ImagePart{"", {}, std::string("https://x/y.png")}, ImagePart{"BM bitmap", {}, {}},
                               ImagePart{kPng, std::string("image/tiff"), {}}}) {
    auto refused = message_to_kivo(UserMessage{{TextPart{"x"}, bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (CompletionError{CompletionError::Kind::request, "Kivo LLM chat messages do not support images"}));
  }

  // Each dialect carries the picture its own way.
  CompletionRequest r;
  r.chat_history = {UserMessage{{TextPart{"see"}, ImagePart{kPng, {}, {}}}}};
  const std::vector<std::tuple<ChatProviderKind, std::string>> dialects = {
      {ChatProviderKind::OpenAiCompatible, "data:image/png;base64,iVBORw0KGgpyZXN0"},
      {ChatProviderKind::Gemini, "\"inlineData\""},
      {ChatProviderKind::Ollama, "\"images\":[\"iVBORw0KGgpyZXN0\"]"}};
  for (const auto& [kind, want] : dialects) {
    LlmConfig config = LlmConfig::openai_compatible("http://127.0.0.1:9/v1", "m", "k");
    config.provider = kind;
    auto translated = request_to_kivo(config, r);
    ASSERT_TRUE(translated);
    auto plan = kivo_llm::connector::build_request_plan(translated->config, translated->messages, translated->tools);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NE(plan->body.dump().find(want), std::string::npos) << plan->body.dump();
    EXPECT_NE(plan->body.dump().find("iVBORw0KGgpyZXN0"), std::string::npos);
  }
}

class KivoAdapterTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  CompletionResult<CompletionResponse> complete(CompletionRequest request) {
    KivoAgentCompletionModel model(LlmConfig::openai_compatible(server_->url("/v1"), "m", "k"));
    return runtime_.block_on(model.completion(runtime_, std::move(request)));
  }

  static std::string sse(const Json& delta) {
    return "data: " + Json{{"choices", Json::array({Json{{"index", 0}, {"delta", delta}}})}}.dump() + "\n\n";
  }

  base::rt::Runtime runtime_{base::rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(KivoAdapterTurn, ToolCallTurnEndsWithBothCalls) {
  auto call = [](int index, std::string id, std::string name, std::string args) {
    return Json{{"tool_calls", Json::array({Json{{"index", index}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}}})}};
  };
  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                         .chunk(sse(Json{{"content", "Looking "}}))
                         .chunk(sse(Json{{"content", "it up"}}))
                         .chunk(sse(call(0, "c1", "search", R"({"q":"x"})")))
                         .chunk(sse(call(1, "c2", "note", "{}")))
                         .chunk("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n")
                         .chunk("data: [DONE]\n\n")
                         .end_chunks());
  CompletionRequest r = with_user_text("find x");
  r.tools = {tool("search"), tool("note")};
  auto out = complete(r);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->content.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(out->content[0]).text, "Looking it up");
  EXPECT_EQ(std::get<ToolCallPart>(out->content[1]).arguments, (Json{{"q", "x"}}));
  EXPECT_EQ(std::get<ToolCallPart>(out->content[2]).name, "note");
  EXPECT_EQ(out->raw_response.tool_calls,
            (std::vector<KivoAgentRawToolCall>{{"c1", "search", R"({"q":"x"})"}, {"c2", "note", "{}"}}));
  auto body = base::json::parse(server_->requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["tools"].size(), 2u);

  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                         .chunk(sse(call(0, "c9", "search", "not json")))
                         .chunk("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n")
                         .chunk("data: [DONE]\n\n")
                         .end_chunks());
  auto bad = complete(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CompletionError::Kind::response);
  EXPECT_TRUE(bad.error().message.starts_with("invalid Kivo tool-call arguments for search: ")) << bad.error().message;
}

TEST_F(KivoAdapterTurn, ImageTurnAndEmptyAnswer) {
  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}}).chunk("data: [DONE]\n\n").end_chunks());
  CompletionRequest r;
  r.chat_history = {UserMessage{{TextPart{"what is on screen?"}, ImagePart{kPng, std::string("image/png"), {}}}}};
  auto out = complete(r);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->content.size(), 1u);
  EXPECT_EQ(std::get<TextPart>(out->content[0]).text, "");
  const std::string body = server_->requests().at(0).body;
  EXPECT_NE(body.find("data:image/png;base64,iVBORw0KGgpyZXN0"), std::string::npos) << body;

  server_->add_reply(Reply::response(500, R"({"error":{"message":"boom"}})", {{"Content-Type", "application/json"}}));
  auto failed = complete(with_user_text("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CompletionError::Kind::provider);
}

}  // namespace
}  // namespace app_lib::agent_completion
