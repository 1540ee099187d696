// The local agent procedures over real HTTP on a real drevan.db: the session table's
// edge cases, and turns against the scripted chat and search server (test CA) while a
// libcurl client reads /events/local-agent as `curl -N` would; clear and delete during a
// turn; a caller that leaves in the middle of one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>

#include "base/runtime/runtime.h"  // before the assistant fixture, which uses the runtime
#include "../../local_agent/tests/assistant_fixture.h"
#include "app_lib/local_agent/store.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using local_agent::testing::calls_reply;
using local_agent::testing::Reply;
using local_agent::testing::ScriptedServer;
using local_agent::testing::search_reply;
using local_agent::testing::sse;
using local_agent::testing::text_reply;

using testing::eventually;

// Holds a scripted reply between two of its steps until opened; opens when destroyed,
// so a failing test never leaves the server's thread waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A streamed answer that stops after its head until the gate opens.
Reply gated_text_reply(const std::shared_ptr<Gate>& gate, std::string text) {
  return Reply::head(200, {{"Content-Type", "text/event-stream"}})
      .run([gate] { gate->wait(); })
      .chunk(sse(Value{{"content", std::move(text)}}))
      .chunk("data: [DONE]\n\n")
      .end_chunks();
}

// The application with the language-model module, its Murmex Cloud endpoint on the
// scripted HTTPS server and a signed-in account, served on a free port.
class LocalAgentProcedures : public testing::LocalApiTest {
 protected:
  void SetUp() override {
    auto scripted = ScriptedServer::start_trusted(home.dir);
    ASSERT_TRUE(scripted) << scripted.error();
    chat = std::move(*scripted);
    AppOptions options;
    llm::register_llm_module(options, std::make_shared<platform::fake::FakeCredentials>());
    start(std::move(options));
    auto pointed = invoke("set_llm_config", R"({"config": {"providers": [{"id": "murmex-cloud", "baseUrl": ")" +
                                                chat->url("/") + R"("}]}})");
    ASSERT_TRUE(pointed) << pointed.error();
    handle().state<llm::MurmexAccountState>().set_access_token("token-1");
    serve();
  }

  Value session(std::string_view title_json) {
    return ok("localAgent/createSession", title_json.empty() ? "{}" : R"({"title":)" + std::string(title_json) + "}");
  }
  // Sends in the background; the answer lands in `answer`.
  std::thread send_in_background(std::string input, std::pair<long, Value>& answer) {
    return std::thread([this, input = std::move(input), &answer] { answer = rpc("localAgent/sendMessage", input); });
  }

  std::unique_ptr<ScriptedServer> chat;
};

TEST_F(LocalAgentProcedures, SessionsAndMessagesAnswerTheirEdgeCases) {
  EXPECT_EQ(ok("localAgent/listSessions"), Value::array());
  const std::regex id_form("las_[0-9a-f]{32}");
  for (std::string_view title : {"", "null", R"("")", R"("   ")"}) {
    SCOPED_TRACE(title);
    const Value s = session(title);
    EXPECT_EQ(s["title"], "Smart Assistant");
    EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), id_form)) << s["id"];
    EXPECT_EQ(s["metadataJson"], "{}");
    EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  }
  const Value first = session(R"("  Plan  ")");
  EXPECT_EQ(first["title"], "Plan");
  const Value second = session(R"("Later")");
  Value listed = ok("localAgent/listSessions");
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0], second);
  EXPECT_EQ(listed[1], first);

  // 600 messages: the newest 500, oldest first; the id is used as it arrives.
  const std::string id = first["id"];
  {
    auto store = local_agent::store::LocalAgentStore::from_app(handle());
    ASSERT_TRUE(store) << store.error();
    auto lease = store->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error();
    std::string values;
    for (int i = 0; i < 600; ++i) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2026-03-01T08:%02d:%02d+00:00", i / 60, i % 60);
      values += std::string(i ? "," : "") + "('lam_" + std::to_string(i) + "','" + id + "','user','m" +
                std::to_string(i) + "','" + stamp + "')";
    }
    ASSERT_TRUE((*lease)->run("INSERT INTO local_agent_messages (id, session_id, role, content, created_at) VALUES " +
                              values));
  }
  const Value messages = ok("localAgent/listMessages", R"({"sessionId":")" + id + R"("})");
  ASSERT_EQ(messages.size(), 500u);
  EXPECT_EQ(messages.front()["content"], "m100");
  EXPECT_EQ(messages.back()["content"], "m599");
  EXPECT_EQ(messages.back()["turnId"], nullptr);  // always written
  EXPECT_FALSE(messages.back().contains("presentation"));
  EXPECT_EQ(ok("localAgent/listMessages", R"({"sessionId":" )" + id + R"( "})"), Value::array());
  EXPECT_EQ(ok("localAgent/listMessages", R"({"sessionId":"las_unknown"})"), Value::array());

  // Clearing by a padded id keeps the session, empties it and moves it to the top.
  const Value cleared = ok("localAgent/clearSession", R"({"sessionId":"  )" + id + R"(\n"})");
  EXPECT_EQ(cleared["id"], first["id"]);
  EXPECT_EQ(cleared["title"], first["title"]);
  EXPECT_EQ(cleared["createdAt"], first["createdAt"]);
  EXPECT_EQ(cleared["metadataJson"], "{}");
  EXPECT_GT(cleared["updatedAt"].get<std::string>(), first["updatedAt"].get<std::string>());
  EXPECT_EQ(ok("localAgent/listMessages", R"({"sessionId":")" + id + R"("})"), Value::array());
  EXPECT_EQ(ok("localAgent/listSessions")[0], cleared);

  EXPECT_EQ(ok("localAgent/deleteSession", R"({"sessionId":")" + id + R"("})"), nullptr);
  EXPECT_EQ(ok("localAgent/listSessions").size(), 5u);

  struct Case {
    const char* name;
    std::string procedure, input;
    long status;
    std::string message;  // for 400, the beginning
  };
  for (const auto& c : std::vector<Case>{
           {"delete again", "deleteSession", R"({"sessionId":")" + id + R"("})", 500,
            "Local agent session not found: " + id},
           {"clear unknown", "clearSession", R"({"sessionId":" las_nope "})", 500, "Local agent session not found: las_nope"},
           {"clear empty", "clearSession", R"({"sessionId":""})", 500, "Local agent session id is empty"},
           {"delete blank", "deleteSession", R"({"sessionId":" \t "})", 500, "Local agent session id is empty"},
           {"blank message", "sendMessage", R"({"message":"  \n "})", 500, "Local agent prompt is empty"},
           {"no session id", "listMessages", "{}", 400, "Bad request: missing field `sessionId`"},
           {"no message", "sendMessage", R"({"sessionId":"las_x"})", 400, "Bad request: missing field `message`"},
           {"title of a wrong type", "createSession", R"({"title":5})", 400, "Bad request: invalid type: integer `5`"},
           {"input to a listing", "listSessions", "{}", 400, "Bad request: "},
       }) {
    SCOPED_TRACE(c.name);
    auto [status, json] = rpc("localAgent/" + c.procedure, c.input);
    EXPECT_EQ(status, c.status);
    const std::string message = json.value("message", "");
    if (c.status == 400) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(json["code"], "INTERNAL_SERVER_ERROR");
    }
  }
  EXPECT_EQ(ok("localAgent/listSessions").size(), 5u);  // the blank message created none
  EXPECT_TRUE(chat->requests().empty());
}

TEST_F(LocalAgentProcedures, SendMessageAnswersWhileTheStreamShowsItsTurn) {
  // The event stream as `curl -N` reads it: every chunk as it comes.
  std::mutex mu;
  std::string streamed;
  std::atomic<int> stream_status{0};
  std::stop_source stop_stream;
  std::thread reader([&] {
    base::http::Client stream_client;
    base::http::Request r;
    r.url = url("/events/local-agent");
    r.headers.add("Authorization", "Bearer " + token);
    r.total_timeout = std::nullopt;
    r.cancel = stop_stream.get_token();
    (void)stream_client.send_streaming(
        r, [&](int status, const base::http::Headers&) { stream_status = status; },
        [&](std::span<const std::byte> chunk) {
          std::lock_guard lock(mu);
          streamed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return true;
        });
  });
  ASSERT_TRUE(eventually([&] { return stream_status.load() != 0; }));
  EXPECT_EQ(stream_status.load(), 200);

  chat->add_reply(calls_reply({{"call_1", "web_search", R"({"query":"murmex"})"}}));
  chat->add_reply(search_reply(R"({"results":[{"kind":"web","title":"Murmex","url":"https://murmex.example/"}]})"));
  chat->add_reply(text_reply("Murmex is a voice input tool."));
  const Value answer = ok("localAgent/sendMessage", R"({"message":"  what is murmex?  ","title":"  Ask "})");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  const std::string turn = answer["turnId"];
  EXPECT_TRUE(std::regex_match(turn, std::regex("lat_[0-9a-f]{32}")));
  EXPECT_TRUE(answer["session"]["id"].get<std::string>().starts_with("las_"));
  EXPECT_EQ(answer["session"]["title"], "Ask");
  EXPECT_EQ(answer["userMessage"]["content"], "what is murmex?");
  EXPECT_EQ(answer["userMessage"]["turnId"], turn);
  EXPECT_EQ(answer["assistantMessage"]["role"], "assistant");
  EXPECT_TRUE(answer["assistantMessage"]["content"].get<std::string>().starts_with("Murmex is a voice input tool."));
  EXPECT_EQ(answer["assistantMessage"]["webSearchSummary"], Value({{"status", "completed"}}));
  const std::string session_id = answer["session"]["id"];
  const Value stored = ok("localAgent/listMessages", R"({"sessionId":")" + session_id + R"("})");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], answer["assistantMessage"]);

  // The turn's events, in order, on the stream.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return streamed.find("event: completed") != std::string::npos;
  }));
  stop_stream.request_stop();
  reader.join();
  std::vector<std::string> names;
  for (std::size_t at = streamed.find("event: "); at != std::string::npos; at = streamed.find("event: ", at + 1)) {
    const auto end = streamed.find('\n', at);
    names.push_back(streamed.substr(at + 7, end - at - 7));
    const auto data = streamed.find("data: ", end);
    const auto record = base::json::parse(streamed.substr(data + 6, streamed.find('\n', data) - data - 6));
    ASSERT_TRUE(record) << streamed;
    EXPECT_EQ((*record)["turn_id"], turn) << record->dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"turnStarted", "toolActivity", "toolActivity", "delta", "completed"}));

  // An unknown id becomes the session's; the next turn reuses it.
  chat->add_reply(text_reply("first"));
  const Value custom = ok("localAgent/sendMessage", R"({"sessionId":" las_custom ","message":"hi"})");
  EXPECT_EQ(custom["session"]["id"], "las_custom");
  EXPECT_EQ(custom["session"]["title"], "Smart Assistant");
  chat->add_reply(text_reply("second"));
  EXPECT_EQ(ok("localAgent/sendMessage", R"({"sessionId":"las_custom","message":"again"})")["session"]["id"],
            "las_custom");
  EXPECT_EQ(ok("localAgent/listMessages", R"({"sessionId":"las_custom"})").size(), 4u);
}

TEST_F(LocalAgentProcedures, ClearAndDeleteWaitForTheTurnOnTheirSession) {
  auto gate = std::make_shared<Gate>();
  chat->add_reply(gated_text_reply(gate, "done"));
  std::pair<long, Value> answer;
  std::thread sender = send_in_background(R"({"sessionId":"las_busy","message":"hold on"})", answer);
  ASSERT_TRUE(chat->wait_for_requests(1, 20s));  // the turn holds its session now

  for (const char* procedure : {"localAgent/clearSession", "localAgent/deleteSession"}) {
    auto [status, json] = rpc(procedure, R"({"sessionId":" las_busy "})");
    EXPECT_EQ(status, 500) << procedure;
    EXPECT_EQ(json["message"], "Local agent session is busy: las_busy") << procedure;
  }
  // Other sessions and the listings go on meanwhile.
  EXPECT_EQ(ok("localAgent/listMessages", R"({"sessionId":"las_busy"})").size(), 1u);
  const Value other = session("");
  EXPECT_EQ(ok("localAgent/clearSession", R"({"sessionId":")" + other["id"].get<std::string>() + R"("})")["id"],
            other["id"]);

  gate->open();
  sender.join();
  EXPECT_EQ(answer.first, 200) << answer.second.dump();
  EXPECT_EQ(answer.second["assistantMessage"]["content"], "done");
  EXPECT_EQ(ok("localAgent/clearSession", R"({"sessionId":"las_busy"})")["id"], "las_busy");
  EXPECT_EQ(ok("localAgent/deleteSession", R"({"sessionId":"las_busy"})"), nullptr);
}

TEST_F(LocalAgentProcedures, ACallerThatLeavesLetsTheTurnEndAndReleaseItsSession) {
  auto gate = std::make_shared<Gate>();
  chat->add_reply(gated_text_reply(gate, "finished anyway"));
  std::stop_source leave;
  std::thread caller([&] {
    base::http::Request r;
    r.method = "POST";
    r.url = url("/rpc/localAgent/sendMessage");
    r.headers.add("Authorization", "Bearer " + token);
    r.headers.add("Content-Type", "application/json");
    r.body = std::string(R"({"json":{"sessionId":"las_gone","message":"are you there?"}})");
    r.cancel = leave.get_token();
    auto sent = client.send(r);
    EXPECT_FALSE(sent);  // the caller gave up before an answer
  });
  ASSERT_TRUE(chat->wait_for_requests(1, 20s));
  leave.request_stop();
  caller.join();
  gate->open();

  ASSERT_TRUE(eventually([&] {
    return ok("localAgent/listMessages", R"({"sessionId":"las_gone"})").size() == 2u;
  }));
  const Value messages = ok("localAgent/listMessages", R"({"sessionId":"las_gone"})");
  EXPECT_EQ(messages[1]["content"], "finished anyway");
  // The turn let go of its session: it can be cleared once the turn has ended.
  ASSERT_TRUE(eventually([&] { return rpc("localAgent/clearSession", R"({"sessionId":"las_gone"})").first == 200; }));
}

}  // namespace
}  // namespace app_lib::local_api
