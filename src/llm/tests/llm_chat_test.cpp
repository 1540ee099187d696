#include "app_lib/llm/chat.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/llm/module.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::llm {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;

std::string sse(std::string_view content) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n\n";
}

TEST(LlmChatMessages, RolesAndBlankContents) {
  const std::vector<LlmChatMessage> page = {
      {" system ", " be brief "}, {"Assistant", "earlier answer"}, {"assistant", "kept"},
      {"tool", "from a tool"},    {"", "no role"},                 {"user", " \n "}};
  const auto messages = to_chat_messages(page);
  ASSERT_EQ(messages.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {
      {"system", "be brief"}, {"user", "earlier answer"}, {"assistant", "kept"}, {"user", "from a tool"},
      {"user", "no role"}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].role, expected[i].first);
    EXPECT_EQ(messages[i].content, expected[i].second);
    EXPECT_TRUE(messages[i].images.empty());
  }
}

// A started application whose cloud profile points at a loopback HTTPS "cloud" that
// trusts a test certificate authority.
class LlmChatTest : public testing::AppTest {
 protected:
  void SetUp() override {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    ca_file_ = home.dir / "ca.pem";
    ASSERT_TRUE(base::http::testing::write_text_file(ca_file_, pki->ca.cert_pem));
    // Each test case runs in its own process; the HTTP client reads this at construction.
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    auto server = ScriptedServer::start(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);

    AppOptions options;
    register_llm_module(options, std::make_shared<platform::fake::FakeCredentials>());
    start(std::move(options));
    auto pointed = invoke("set_llm_config", R"({"config": {"providers": [{"id": "murmex-cloud", "baseUrl": ")" +
                                                server_->url("/") + R"("}]}})");
    ASSERT_TRUE(pointed) << pointed.error();
  }

  void sign_in(std::string token) { handle().state<MurmexAccountState>().set_access_token(std::move(token)); }

  void add_stream(const std::vector<std::string>& deltas) {
    Reply reply = Reply::head(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& d : deltas) reply.chunk(sse(d));
    reply.chunk("data: [DONE]\n\n").end_chunks();
    server_->add_reply(std::move(reply));
  }

  [[nodiscard]] std::vector<std::string> delta_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : emitted("llm-chat-delta")) out.push_back(e.payload);
    return out;
  }

  std::filesystem::path ca_file_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(LlmChatTest, StreamsDeltasFromTheCloudService) {
  sign_in("token-1");
  add_stream({"Hel", "lo ", "there"});
  auto answer = invoke("llm_chat", R"({"request": {
      "messages": [{"role": " system ", "content": " be brief "}, {"role": "user", "content": "  "},
                   {"role": "user", "content": "hi"}],
      "providerId": "openai", "model": "openai/gpt-5.5", "requestId": "r-1"}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(base::json::write(*answer),
            R"({"content":"Hello there","providerId":"murmex-cloud","model":"murmex-cloud/deepseek-v4-flash"})");
  EXPECT_EQ(delta_payloads(), (std::vector<std::string>{R"({"requestId":"r-1","delta":"Hel"})",
                                                        R"({"requestId":"r-1","delta":"lo "})",
                                                        R"({"requestId":"r-1","delta":"there"})"}));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer token-1");
  auto body = base::json::parse(requests[0].body);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ((*body)["model"], "deepseek/deepseek-v4-flash");  // the cloud default, whatever the page named
  ASSERT_EQ((*body)["messages"].size(), 2u);
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][0]["content"], "be brief");
  EXPECT_EQ((*body)["messages"][1]["role"], "user");
}

TEST_F(LlmChatTest, WithoutRequestIdNoEventsAreSent) {
  sign_in("token-1");
  add_stream({"quiet"});
  auto answer = invoke("llm_chat", R"({"request": {"messages": [{"role": "user", "content": "hi"}]}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["content"], "quiet");
  EXPECT_TRUE(delta_payloads().empty());
}

TEST_F(LlmChatTest, RefusedBeforeAnyTraffic) {
  struct Case {
    std::string_view name;
    bool signed_in;
    std::string_view request;
    std::string_view error;
  };
  const Case cases[] = {
      {"signed out", false, R"({"request": {"messages": [{"role": "user", "content": "hi"}], "requestId": "r"}})",
       "请先登录后再使用语音输入"},
      {"blank messages", true, R"({"request": {"messages": [{"role": "user", "content": " "}], "requestId": "r"}})",
       "Chat message is empty"},
      {"no messages key", true, R"({"request": {"requestId": "r"}})", "missing field `messages`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle().state<MurmexAccountState>().set_access_token(c.signed_in ? std::optional<std::string>("t") : std::nullopt);
    auto answer = invoke("llm_chat", c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_TRUE(delta_payloads().empty());
}

TEST_F(LlmChatTest, ServiceErrorsKeepTheDeliveredText) {
  sign_in("token-1");
  server_->add_reply(Reply::response(401, R"({"error":{"message":"invalid token"}})",
                                     {{"Content-Type", "application/json"}}));
  auto refused = invoke("llm_chat", R"({"request": {"messages": [{"role": "user", "content": "hi"}], "requestId": "r"}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("LLM API error 401 Unauthorized")) << refused.error();
  EXPECT_NE(refused.error().find("invalid token"), std::string::npos);
  EXPECT_EQ(refused.error().find("token-1"), std::string::npos);

  // A tool call from the model ends the chat; the text sent before it stays with the page.
  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                         .chunk(sse("partial"))
                         .chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,"
                                "\"id\":\"call-1\",\"function\":{\"name\":\"lookup\",\"arguments\":\"{}\"}}]},"
                                "\"finish_reason\":\"tool_calls\"}]}\n\n")
                         .chunk("data: [DONE]\n\n")
                         .end_chunks());
  auto tool = invoke("llm_chat", R"({"request": {"messages": [{"role": "user", "content": "hi"}], "requestId": "r"}})");
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "unexpected LLM tool call: lookup");
  EXPECT_EQ(delta_payloads(), std::vector<std::string>{R"({"requestId":"r","delta":"partial"})"});
}

}  // namespace
}  // namespace app_lib::llm
