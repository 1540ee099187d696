// A started application whose Murmex Cloud chat endpoint is a scripted HTTPS server
// trusted through a test CA (the same server answers the search path), a signed-in
// account, a fixed local time of 2025-06-01T09:30:00+08:00, and helpers for streamed
// chat replies and the turn's events.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/llm/module.h"
#include "app_lib/local_agent/clock.h"
#include "app_lib/local_agent/events.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::local_agent::testing {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using Json = base::json::Value;

inline std::string sse(const Json& delta) {
  Json chunk = Json::object();
  chunk["choices"] = Json::array({Json{{"index", 0}, {"delta", delta}}});
  return "data: " + chunk.dump() + "\n\n";
}

// A streamed answer of text.
inline Reply text_reply(std::string text) {
  return Reply::head(200, {{"Content-Type", "text/event-stream"}})
      .chunk(sse(Json{{"content", std::move(text)}}))
      .chunk("data: [DONE]\n\n")
      .end_chunks();
}

struct Call {
  std::string id, name, arguments;
};
// A streamed answer that asks for these tool calls.
inline Reply calls_reply(const std::vector<Call>& calls) {
  Reply reply = Reply::head(200, {{"Content-Type", "text/event-stream"}});
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json call = Json::object();
    call["index"] = i;
    call["id"] = calls[i].id;
    call["function"] = Json{{"name", calls[i].name}, {"arguments", calls[i].arguments}};
    reply.chunk(sse(Json{{"tool_calls", Json::array({call})}}));
  }
  reply.chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n");
  reply.chunk("data: [DONE]\n\n").end_chunks();
  return reply;
}

inline Reply search_reply(std::string body) {
  return Reply::response(200, std::move(body), {{"Content-Type", "application/json"}});
}

inline constexpr std::string_view kNote =
    R"({"type":"idea","title":"Garden","content":"plant tomatoes","taskDay":null,"payload":{"kind":"markdown","markdown":"tomatoes"}})";
inline constexpr std::string_view kLocalTime = "2025-06-01T09:30:00+08:00";

class AssistantTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    auto server = ScriptedServer::start_trusted(home.dir);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    AppOptions options;
    llm::register_llm_module(options, std::make_shared<platform::fake::FakeCredentials>());
    start(std::move(options));
    auto pointed = invoke("set_llm_config", R"({"config": {"providers": [{"id": "murmex-cloud", "baseUrl": ")" +
                                                server_->url("/") + R"("}]}})");
    ASSERT_TRUE(pointed) << pointed.error();
    handle().state<llm::MurmexAccountState>().set_access_token("token-1");
    auto fixed = base::time::parse_rfc3339(kLocalTime);
    ASSERT_TRUE(fixed);
    const base::time::Timestamp instant = fixed->instant;
    handle().manage(std::make_shared<LocalTimeSource>(
        LocalTimeSource{[instant] { return instant; }, [](base::time::Timestamp) { return std::chrono::minutes{480}; }}));
    events_ = std::make_unique<base::rt::BroadcastReceiver<LocalAgentLifecycleEvent>>(local_agent_events().subscribe());
  }

  [[nodiscard]] llm::LlmConfig llm_config() const { return handle().state<llm::LlmConfigState>().get(); }

  // The bodies of the chat requests, in order.
  [[nodiscard]] std::vector<Json> chat_requests() const {
    std::vector<Json> out;
    for (const auto& r : server_->requests()) {
      if (r.target.ends_with("/chat/completions")) out.push_back(Json::parse(r.body));
    }
    return out;
  }
  [[nodiscard]] static std::vector<std::string> tool_names(const Json& request) {
    std::vector<std::string> out;
    if (request.contains("tools")) {
      for (const auto& t : request["tools"]) out.push_back(t["function"]["name"].get<std::string>());
    }
    return out;
  }

  // The kinds of the lifecycle records sent since the last call ("toolActivity" with
  // its tool and status).
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (auto next = events_->try_recv(); next; next = events_->try_recv()) {
      const Json j = base::json::encode_value(*next);
      std::string kind = j["kind"].get<std::string>();
      if (kind == "toolActivity") kind += ":" + j["tool"].get<std::string>() + ":" + j["status"].get<std::string>();
      if (kind == "failed") kind += ":" + j["message"].get<std::string>();
      out.push_back(std::move(kind));
    }
    return out;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<base::rt::BroadcastReceiver<LocalAgentLifecycleEvent>> events_;
};

}  // namespace app_lib::local_agent::testing
