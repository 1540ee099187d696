// The agent framework and the three tools against a scripted HTTPS chat service that
// answers the search path too: a search then a cited answer, a hook that ends the run
// after a staged note, the model-call budget, tool activities on both channels, and
// the refusal of durable writes once the model has searched.
#include "app_lib/local_agent/framework.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/llm/module.h"
#include "app_lib/local_agent/events.h"
#include "app_lib/local_agent/flash_note.h"
#include "app_lib/local_agent/personalization.h"
#include "app_lib/local_agent/runner.h"
#include "app_lib/local_agent/search.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "platform/fake/credentials.h"
#include "../../tests/app_fixture.h"

namespace app_lib::local_agent::framework {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using Json = base::json::Value;

std::string sse(const Json& delta) {
  Json chunk = Json::object();
  chunk["choices"] = Json::array({Json{{"index", 0}, {"delta", delta}}});
  return "data: " + chunk.dump() + "\n\n";
}

// A streamed answer of text.
Reply text_reply(std::string text) {
  return Reply::head(200, {{"Content-Type", "text/event-stream"}})
      .chunk(sse(Json{{"content", std::move(text)}}))
      .chunk("data: [DONE]\n\n")
      .end_chunks();
}

struct Call {
  std::string id, name, arguments;
};
// A streamed answer that asks for these tool calls.
Reply calls_reply(const std::vector<Call>& calls) {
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

constexpr std::string_view kNote =
    R"({"type":"idea","title":"Garden","content":"plant tomatoes","taskDay":null,"payload":{"kind":"markdown","markdown":"tomatoes"}})";

class AgentRun : public app_lib::testing::AppTest {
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
    auto chat = llm::murmex_cloud_kivo_llm_config(handle(), handle().state<llm::LlmConfigState>().get());
    ASSERT_TRUE(chat) << chat.error();
    chat_ = *chat;

    auto search = search::WebSearchTool::from_kivo_config(chat_);
    ASSERT_TRUE(search) << search.error();
    search_ = std::make_shared<search::WebSearchTool>(*search);
    search_->set_observer(engine::tool_activity_observer_for_surface(handle(), "las_1", "lat_1", std::nullopt));
    note_ = std::make_shared<flash_note::SaveFlashNoteTool>(
        engine::tool_activity_observer_for_surface(handle(), "las_1", "lat_1", std::nullopt));
    profile_ = std::make_shared<personalization::UpdatePersonalizationTool>();
  }

  Agent agent() {
    Agent a;
    a.name = "Murmex Smart Assistant";
    a.model = std::make_shared<KivoCompletionModel>(chat_);
    a.preamble = "You are Murmex.";
    a.tools = {search_, note_, profile_};
    a.gate = search::durable_writes_before_search_only();
    return a;
  }

  std::expected<FinalResponse, RunError> run(Runner runner, std::vector<RunItem>* items = nullptr) {
    return app->runtime().block_on([](base::rt::Runtime& rt, Runner r, std::vector<RunItem>* out)
                                       -> boost::asio::awaitable<std::expected<FinalResponse, RunError>> {
      FinalCollector collector;
      std::function<void(RunItem)> sink = [&](RunItem item) {
        if (out) out->push_back(item);
        (void)collector.add(std::move(item));
      };
      co_await r.stream(rt, std::move(sink));
      co_return std::move(collector).finish();
    }(app->runtime(), std::move(runner), items));
  }

  static Message user(std::string text) { return agent_completion::UserMessage{{agent_completion::TextPart{std::move(text)}}}; }

  std::vector<Json> request_bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& r : server_->requests()) {
      if (r.target == path) out.push_back(Json::parse(r.body));
    }
    return out;
  }

  std::unique_ptr<ScriptedServer> server_;
  kivo_llm::openai::config::LlmConfig chat_;
  std::shared_ptr<search::WebSearchTool> search_;
  std::shared_ptr<flash_note::SaveFlashNoteTool> note_;
  std::shared_ptr<personalization::UpdatePersonalizationTool> profile_;
};

TEST_F(AgentRun, SearchThenAnAnswerThatGetsItsSources) {
  auto rx = local_agent_events().subscribe();
  server_->add_reply(calls_reply({{"call_1", "web_search", R"({"query":"  murmex voice  "})"}}));
  server_->add_reply(Reply::response(
      200, R"({"results":[{"kind":"web","title":"Murmex","url":"https://murmex.example/","summary":"Voice input."}]})",
      {{"Content-Type", "application/json"}}));
  server_->add_reply(text_reply("Murmex is a voice input tool."));

  std::vector<RunItem> items;
  auto final_response = run(Runner(agent(), user("what is murmex?")).max_turns(3), &items);
  ASSERT_TRUE(final_response) << final_response.error().describe();
  EXPECT_EQ(final_response->output, "Murmex is a voice input tool.");
  EXPECT_EQ(search::finalize_search_answer(final_response->output, search_->trace()),
            "Murmex is a voice input tool.\n\nSources:\n- [Murmex](<https://murmex.example/>)");
  EXPECT_EQ(final_response->conversation.size(), 4u);  // prompt, call, result, answer

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/v1/search");
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer token-1");
  EXPECT_EQ(Json::parse(requests[1].body)["query"], "murmex voice");
  const Json first = Json::parse(requests[0].body);
  EXPECT_EQ(first["tools"].size(), 3u);
  EXPECT_EQ(first["messages"][0]["content"], "You are Murmex.");
  // The search output reached the model as the tool's message.
  const std::string second = requests[2].body;
  EXPECT_NE(second.find(R"(\"status\":\"success\")"), std::string::npos) << second;
  EXPECT_NE(second.find("call_1"), std::string::npos);

  ASSERT_EQ(items.size(), 4u);  // call, result, text, final
  const auto& result = std::get<ToolResultItem>(items[1]);
  EXPECT_EQ(result.status, ToolResultStatus::success);
  EXPECT_EQ(result.name, "web_search");

  // Tool activities on both channels, without a surface.
  std::vector<std::string> statuses;
  for (const auto& e : emitted("local-agent-tool-activity")) {
    const Json payload = Json::parse(e.payload);
    EXPECT_TRUE(payload["surfaceGeneration"].is_null());
    statuses.push_back(payload["tool"].get<std::string>() + ":" + payload["status"].get<std::string>());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"webSearch:started", "webSearch:completed"}));
  std::vector<LocalAgentLifecycleEvent> records;
  for (auto next = rx.try_recv(); next; next = rx.try_recv()) records.push_back(*next);
  EXPECT_EQ(records, (std::vector<LocalAgentLifecycleEvent>{
                         ToolActivity{"las_1", "lat_1", LocalAgentToolKind::WebSearch, LocalAgentToolActivityStatus::Started},
                         ToolActivity{"las_1", "lat_1", LocalAgentToolKind::WebSearch,
                                      LocalAgentToolActivityStatus::Completed}}));
}

// Ends the run once a mutating tool's result came back successfully.
class EndAfterStaging final : public Hook {
 public:
  HookDecision on_item(const RunItem& item) override {
    const auto* result = std::get_if<ToolResultItem>(&item);
    if (result && result->status == ToolResultStatus::success && result->name == "save_flash_note") {
      return HookEnd{"terminal mutation tool completed"};
    }
    return HookContinue{};
  }
};

TEST_F(AgentRun, HookEndsTheRunAfterAStagedNoteWithoutAnotherCall) {
  server_->add_reply(calls_reply({{"call_1", "save_flash_note", R"({"type":"idea","title":" ","content":"c","taskDay":null,"payload":{"kind":"markdown","markdown":"m"}})"}}));
  server_->add_reply(calls_reply({{"call_2", "save_flash_note", std::string(kNote)}}));
  server_->add_reply(text_reply("never asked for"));
  auto ended = run(Runner(agent(), user("save an idea: plant tomatoes")).max_turns(3).hook(std::make_shared<EndAfterStaging>()));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, RunError::Kind::cancelled);
  EXPECT_EQ(ended.error().message, "terminal mutation tool completed");
  EXPECT_EQ(ended.error().describe(), "Kivo agent run cancelled: terminal mutation tool completed");
  EXPECT_EQ(ended.error().conversation.size(), 5u);
  EXPECT_EQ(server_->requests().size(), 2u);
  // The refused first call reached the model as a failure; the second staged.
  EXPECT_NE(server_->requests()[1].body.find("save_flash_note title cannot be empty"), std::string::npos);
  ASSERT_TRUE(note_->trace());
  EXPECT_EQ(note_->trace()->title, "Garden");
  EXPECT_EQ(emitted("local-agent-tool-activity").size(), 1u);  // flashNote started
}

TEST_F(AgentRun, ThreeResponsesWithCallsRunEveryCallThenHitTheBudget) {
  const std::string empty = R"({"mutations":[]})";
  server_->add_reply(calls_reply({{"c1", "update_personalization", empty}}));
  server_->add_reply(calls_reply({{"c2", "nonexistent_tool", "{}"}}));
  server_->add_reply(calls_reply({{"c3", "update_personalization", empty},
                                  {"c4", "update_personalization",
                                   R"({"mutations":[{"operation":"upsert","kind":"boundary","subject":"a","value":"b"}]})"}}));
  std::vector<RunItem> items;
  auto out = run(Runner(agent(), user("remember a")).max_turns(3), &items);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, RunError::Kind::turn_limit);
  EXPECT_EQ(out.error().describe(), "Kivo agent reached its limit of 3 model calls");
  EXPECT_EQ(out.error().conversation.size(), 7u);
  EXPECT_EQ(server_->requests().size(), 3u);
  std::vector<std::string> results;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<ToolResultItem>(&item)) results.push_back(r->call_id + " " + r->content);
  }
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"(c1 {"error":{"kind":"invalid_arguments","message":"update_personalization requires at least one mutation"}})",
                         R"(c2 {"error":{"kind":"unknown_tool","message":"Kivo agent has no tool named nonexistent_tool"}})",
                         R"(c3 {"error":{"kind":"invalid_arguments","message":"update_personalization requires at least one mutation"}})",
                         R"(c4 {"status":"staged"})"}));
  EXPECT_EQ(profile_->trace().accepted_calls, 1u);
}

// A tool whose every call holds a blocking thread for a while, counting how many run
// at once.
class HoldingTool final : public Tool {
 public:
  [[nodiscard]] agent_completion::ToolDefinition definition() const override {
    return {"hold", "Holds a blocking thread.", Json{{"type", "object"}}};
  }
  [[nodiscard]] boost::asio::awaitable<ToolOutput> call(base::rt::Runtime& runtime, ToolCall call) const override {
    const int now = ++active_;
    for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    (void)co_await runtime.spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    --active_;
    co_return Json{{"id", call.id}};
  }
  mutable std::atomic<int> active_{0};
  mutable std::atomic<int> peak_{0};
};

TEST_F(AgentRun, FortyCallsOfOneResponseRunAFewAtATimeUpToTheCapAndAllAreAnswered) {
  std::vector<Call> calls;
  for (int i = 0; i < 40; ++i) calls.push_back({"c" + std::to_string(i), "hold", "{}"});
  server_->add_reply(calls_reply(calls));
  server_->add_reply(text_reply("done"));
  auto hold = std::make_shared<HoldingTool>();
  Agent a = agent();
  a.tools = {hold};
  a.gate = nullptr;
  std::vector<RunItem> items;
  auto out = run(Runner(std::move(a), user("hold")).max_turns(2), &items);
  ASSERT_TRUE(out) << out.error().describe();
  std::vector<std::string> answered;
  std::vector<std::string> denied;
  for (const auto& item : items) {
    const auto* r = std::get_if<ToolResultItem>(&item);
    if (!r) continue;
    answered.push_back(r->call_id);
    if (r->status == ToolResultStatus::denied) denied.push_back(r->content);
  }
  std::vector<std::string> expected;
  for (const auto& c : calls) expected.push_back(c.id);
  EXPECT_EQ(answered, expected);  // every call, in call order
  ASSERT_EQ(denied.size(), calls.size() - kMaxToolCallsPerResponse);
  EXPECT_EQ(denied.front(), R"({"error":{"kind":"denied","message":"Kivo agent runs at most 16 tool calls of one )"
                            R"(response; this one did not run"}})");
  // The model was told of each: every call id has its tool message.
  const std::string second = server_->requests().at(1).body;
  EXPECT_NE(second.find("c39"), std::string::npos);
  EXPECT_NE(second.find("at most 16 tool calls"), std::string::npos);
  EXPECT_LE(hold->peak_.load(), static_cast<int>(kMaxConcurrentToolCalls));
  EXPECT_GE(hold->peak_.load(), 1);
}

TEST_F(AgentRun, TheBudgetRecoveryTakesOnlyThisRunsText) {
  const std::vector<Message> history = {
      user("what did I plant?"),
      agent_completion::AssistantMessage{{agent_completion::TextPart{"You planted tomatoes."}}}};
  const std::string empty = R"({"mutations":[]})";
  struct Case {
    const char* name;
    std::string first_text;  // text beside the first response's calls
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no text of this run", "", std::string(runner::kBudgetWithoutAnswer)},
      {"a text of this run", "Looking into it.", "Looking into it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply first = calls_reply({{"c1", "update_personalization", empty}});
    if (!c.first_text.empty()) {
      first = Reply::head(200, {{"Content-Type", "text/event-stream"}});
      first.chunk(sse(Json{{"content", c.first_text}}));
      Json call = Json{{"index", 0}, {"id", "c1"}, {"function", Json{{"name", "update_personalization"}, {"arguments", empty}}}};
      first.chunk(sse(Json{{"tool_calls", Json::array({call})}}));
      first.chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n");
      first.chunk("data: [DONE]\n\n").end_chunks();
    }
    server_->add_reply(std::move(first));
    server_->add_reply(calls_reply({{"c2", "update_personalization", empty}}));
    server_->add_reply(calls_reply({{"c3", "update_personalization", empty}}));
    auto out = run(Runner(agent(), user("and what next?")).history(history).max_turns(3));
    ASSERT_FALSE(out);
    ASSERT_EQ(out.error().kind, RunError::Kind::turn_limit);
    auto mapped = runner::map_run_result(out, search::WebSearchTrace{}, std::nullopt, std::nullopt);
    if (c.want == runner::kBudgetWithoutAnswer) {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error(), c.want);
    } else {
      ASSERT_TRUE(mapped) << mapped.error();
      EXPECT_EQ(mapped->answer, c.want);
    }
  }
}

TEST_F(AgentRun, NoDurableWriteOnceTheModelHasSearched) {
  // The same response: the note is refused although its call may run first.
  server_->add_reply(calls_reply({{"c1", "save_flash_note", std::string(kNote)}, {"c2", "web_search", R"({"query":"x"})"}}));
  server_->add_reply(Reply::response(200, R"({"results":[]})", {{"Content-Type", "application/json"}}));
  // A later response: still refused, for both mutating tools.
  server_->add_reply(calls_reply({{"c3", "save_flash_note", std::string(kNote)},
                                  {"c4", "update_personalization",
                                   R"({"mutations":[{"operation":"upsert","kind":"boundary","subject":"a","value":"b"}]})"}}));
  server_->add_reply(text_reply("done"));
  std::vector<RunItem> items;
  auto out = run(Runner(agent(), user("look it up and save it")).max_turns(3), &items);
  ASSERT_TRUE(out) << out.error().describe();
  std::vector<std::string> denied;
  for (const auto& item : items) {
    const auto* r = std::get_if<ToolResultItem>(&item);
    if (r && r->status == ToolResultStatus::denied) denied.push_back(r->content);
  }
  EXPECT_EQ(denied, (std::vector<std::string>{
                        R"({"error":{"kind":"denied","message":"save_flash_note is not available after web_search in this turn"}})",
                        R"({"error":{"kind":"denied","message":"save_flash_note is not available after web_search in this turn"}})",
                        R"({"error":{"kind":"denied","message":"update_personalization is not available after web_search in this turn"}})"}));
  EXPECT_FALSE(note_->trace());
  EXPECT_FALSE(profile_->trace().staged_mutations);
  EXPECT_EQ(profile_->trace().accepted_calls, 0u);
  for (const auto& e : emitted("local-agent-tool-activity")) EXPECT_EQ(e.payload.find("flashNote"), std::string::npos);
}

TEST_F(AgentRun, CompletionFailureEndsTheRun) {
  server_->add_reply(Reply::response(500, R"({"error":{"message":"boom"}})", {{"Content-Type", "application/json"}}));
  auto out = run(Runner(agent(), user("hi")).max_turns(3));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, RunError::Kind::completion);
  EXPECT_TRUE(out.error().describe().starts_with("Kivo agent completion failed: ")) << out.error().describe();
}

// A stored conversation of fixed messages.
class FixedMemory final : public ConversationMemory {
 public:
  explicit FixedMemory(std::vector<Message> messages) : messages_(std::move(messages)) {}
  boost::asio::awaitable<base::Result<std::vector<Message>>> load(base::rt::Runtime&, std::string conversation_id,
                                                                 std::optional<std::size_t>) const override {
    if (conversation_id != "las_1") co_return base::fail("list local agent messages", "no such conversation");
    co_return messages_;
  }

 private:
  std::vector<Message> messages_;
};

TEST(AgentFramework, PolicyMemoryWindowsWhatItLoads) {
  namespace ac = agent_completion;
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 1}};
  std::vector<Message> stored;
  for (int i = 0; i < 10; ++i) stored.push_back(ac::UserMessage{{ac::TextPart{std::string(16, 'a' + i)}}});  // 8 each
  const PolicyMemory memory(std::make_shared<FixedMemory>(stored), TokenWindowPolicy{30, {}});
  auto loaded = runtime.block_on(memory.load(runtime, "las_1", std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ(std::get<ac::TextPart>(std::get<ac::UserMessage>(loaded->back()).parts[0]).text, std::string(16, 'j'));
  EXPECT_EQ(runtime.block_on(memory.load(runtime, "las_2", std::nullopt)).error(),
            "list local agent messages: no such conversation");
}

TEST(AgentFramework, CollectorAndTokenWindow) {
  FinalCollector without_final;
  EXPECT_TRUE(without_final.add(TextChunk{"partial"}));
  auto none = std::move(without_final).finish();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().describe(), "Kivo agent run ended without producing a final response");

  FinalCollector later_wins;
  (void)later_wins.add(FinalResponse{"one", {}, {}});
  (void)later_wins.add(FinalResponse{"two", {}, {}});
  EXPECT_EQ(std::move(later_wins).finish()->output, "two");

  namespace ac = agent_completion;
  const HeuristicTokenCounter counter;
  EXPECT_EQ(counter.count(ac::SystemMessage{std::string(9, 'x')}), 4u + 3u);  // 9 bytes / 4, rounded up
  EXPECT_EQ(counter.count(ac::UserMessage{{ac::TextPart{"abcd"}, ac::ImagePart{"png", {}, {}}}}), 4u + 1u + 256u);
  EXPECT_EQ(counter.count(ac::AssistantMessage{{ac::ToolCallPart{"id", "name", Json::object()}}}), 4u + 1u + 1u);
  const TokenWindowPolicy policy{20, counter};
  std::vector<Message> history = {ac::UserMessage{{ac::TextPart{std::string(40, 'a')}}},   // 14
                                  ac::AssistantMessage{{ac::TextPart{std::string(20, 'b')}}},  // 9
                                  ac::UserMessage{{ac::TextPart{std::string(24, 'c')}}}};  // 10
  auto kept = policy.apply(history);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(std::get<ac::TextPart>(std::get<ac::AssistantMessage>(kept[0]).parts[0]).text, std::string(20, 'b'));
  EXPECT_TRUE((TokenWindowPolicy{5, counter}.apply(history).empty()));  // the newest alone is too large
}

}  // namespace
}  // namespace app_lib::local_agent::framework
