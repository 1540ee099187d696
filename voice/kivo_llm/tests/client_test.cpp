// The chat client task against a scripted loopback service: streams per dialect, the
// tool exchange, cancellation, errors, time-outs, TLS, proxies and the one-turn helper.
#include "kivo_llm/openai/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/log/testing/capture_sink.h"
#include "kivo_llm/chat.h"
#include "kivo_voice_provider/testing/scripted_proxy.h"

namespace kivo_llm::openai::client {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using config::ChatProviderKind;
using config::LlmConfig;
using types::ChatMessage;
using types::ChatTool;

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::string value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string sse(std::string_view content) {
  return R"(data: {"choices":[{"delta":{"content":")" + std::string(content) + "\"}}]}\n\n";
}

Reply sse_head() { return Reply::head(200, {{"Content-Type", "text/event-stream"}}); }

// The owner's side of one client, driven from the test thread.
class Owner {
 public:
  Owner(base::rt::Runtime& runtime, LlmConfig config) {
    auto commands = base::rt::unbounded_channel<LlmCommand>();
    auto events = base::rt::unbounded_channel<LlmEvent>();
    commands_.emplace(std::move(commands.first));
    events_.emplace(std::move(events.second));
    task_.emplace(OpenAiStreamingClient::spawn(runtime, std::move(config), std::move(commands.second),
                                               std::move(events.first)));
  }
  ~Owner() {
    commands_.reset();
    if (task_) (void)task_->blocking_join();
  }

  void send(LlmCommand command) { ASSERT_TRUE(commands_->send(std::move(command)).has_value()); }
  void generate(std::string text) { send(Generate{{ChatMessage::text("user", std::move(text))}}); }

  LlmEvent next() {
    auto event = events_->blocking_recv();
    if (!event) return Error{"<event channel closed>"};
    return std::move(*event);
  }
  // Events up to and including the one that ends a generation (Done, Cancelled), or
  // up to the channel closing.
  std::vector<LlmEvent> until_end() {
    std::vector<LlmEvent> out;
    for (;;) {
      out.push_back(next());
      const LlmEvent& last = out.back();
      if (std::holds_alternative<Done>(last) || std::holds_alternative<Cancelled>(last)) return out;
      if (auto* error = std::get_if<Error>(&last); error != nullptr && error->message == "<event channel closed>") {
        return out;
      }
    }
  }
  std::vector<LlmEvent> take(std::size_t count) {
    std::vector<LlmEvent> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
  }
  base::rt::JoinResult<void> join() {
    commands_.reset();
    auto result = task_->blocking_join();
    task_.reset();
    return result;
  }

 private:
  std::optional<CommandSender> commands_;
  std::optional<EventReceiver> events_;
  std::optional<base::rt::JoinHandle<void>> task_;
};

class ChatClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
  }

  LlmConfig openai_config() const {
    return LlmConfig::openai_compatible(server_->url("/v1"), "gpt-test", "sk-test-secret");
  }

  base::rt::Runtime runtime_{base::rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(ChatClient, OpenAiStreamEndsAtDoneMarker) {
  // The stall after the marker shows nothing past it is read.
  server_->add_reply(sse_head()
                         .chunk(": comment\n\nevent: delta\n" + sse("Hel"))
                         .chunk(sse("lo") + "data: [DONE]\n\n" + sse("never"))
                         .stall());
  Owner owner(runtime_, openai_config());
  owner.generate("Hi");
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"Hel"}, Delta{"lo"}, Done{}}));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(requests[0].headers.get("Content-Type"), "application/json");
  auto plan = connector::build_request_plan(openai_config(), {ChatMessage::text("user", "Hi")}, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(requests[0].body, base::json::write(plan->body));
}

TEST_F(ChatClient, DialectReplays) {
  struct Case {
    const char* name;
    ChatProviderKind kind;
    std::string path;
    Reply reply;
    std::vector<LlmEvent> events;
  };
  std::vector<Case> cases;
  cases.push_back({"ollama stops at done", ChatProviderKind::Ollama, "/api/chat",
                   Reply::head(200)
                       .chunk(R"({"message":{"content":"A"},"done":false})" "\n" R"({"message":{"con)")
                       .chunk(R"(tent":"B"},"done":false})" "\r\n" R"({"message":{"content":""},"done":true})" "\n")
                       .stall(),
                   {Delta{"A"}, Delta{"B"}, Done{}}});
  cases.push_back({"gemini ends with its body", ChatProviderKind::Google, "/v1beta",
                   Reply::head(200)
                       .chunk(R"(data: {"candidates":[{"content":{"parts":[{"text":"x","thought":true},{"text":"G"}]}}]})"
                              "\r\n\r\n")
                       .end_chunks(),
                   {Delta{"G"}, Done{}}});
  cases.push_back({"azure deployment", ChatProviderKind::AzureOpenAi, "", sse_head().chunk(sse("Z") + "data:[DONE]\n").end_chunks(),
                   {Delta{"Z"}, Done{}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->add_reply(std::move(c.reply));
    LlmConfig config;
    config.provider = c.kind;
    config.endpoint = server_->url(c.path);
    config.model = "m";
    config.api_key = "k";
    Owner owner(runtime_, config);
    owner.generate("Hi");
    EXPECT_EQ(owner.until_end(), c.events);
  }
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[1].target, "/v1beta/models/m:streamGenerateContent?alt=sse&key=k");
  EXPECT_FALSE(requests[1].headers.contains("Authorization"));
  EXPECT_EQ(requests[2].target, "/openai/deployments/m/chat/completions");
  EXPECT_EQ(requests[2].headers.get("api-key"), "k");
}

TEST_F(ChatClient, ToolCallRoundTrip) {
  server_->add_reply(sse_head()
                         .chunk(sse("Let me look."))
                         .chunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"look","arguments":"{\"w\":"}}]}}]})"
                                "\n\n")
                         .chunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"up","arguments":"\"x\"}"}}]}}]})"
                                "\n\n" R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" "\n\n")
                         .stall());
  server_->add_reply(sse_head().chunk(sse("Found it.") + "data: [DONE]\n\n").end_chunks());
  auto tool = ChatTool::make_function("lookup", "Look a word up", base::json::Value::object());

  Owner owner(runtime_, openai_config());
  owner.send(GenerateWithTools{{ChatMessage::text("user", "Define x")}, {tool}});
  EXPECT_EQ(owner.take(2), (std::vector<LlmEvent>{Delta{"Let me look."}, ToolCall{"call_1", "lookup", R"({"w":"x"})"}}));
  owner.send(Generate{{ChatMessage::text("user", "dropped while waiting")}});
  owner.send(ToolResult{"call_1", "a letter"});
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"Found it."}, Done{}}));

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2U);
  auto second = base::json::parse(requests[1].body);
  ASSERT_TRUE(second.has_value());
  auto expected = base::json::parse(
      R"([{"content":"Define x","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"w\":\"x\"}","name":"lookup"},"id":"call_1","type":"function"}]},)"
      R"({"content":"a letter","role":"tool","tool_call_id":"call_1"}])");
  EXPECT_EQ((*second)["messages"], *expected);
  EXPECT_EQ((*second)["tools"][0]["function"]["name"], "lookup");
}

TEST_F(ChatClient, EarlyToolResultIsLostUntilCancelled) {
  base::log::testing::CaptureSink logs;
  server_->add_reply(sse_head()
                         .chunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}]},"finish_reason":"tool_calls"}]})"
                                "\n")
                         .end_chunks());
  Owner owner(runtime_, openai_config());
  owner.generate("two tools");
  EXPECT_EQ(owner.take(2), (std::vector<LlmEvent>{ToolCall{"tool_call_0", "a", ""}, ToolCall{"tool_call_1", "b", ""}}));
  owner.send(ToolResult{"tool_call_1", "early"});
  owner.send(ToolResult{"tool_call_0", "first"});
  owner.send(Cancel{});
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Cancelled{}}));
  EXPECT_TRUE(logs.contains("LLM: ignoring ToolResult for non-pending call tool_call_1"));
  EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(ChatClient, CancelMidStreamAndTheTaskGoesOn) {
  base::log::testing::CaptureSink logs;
  server_->add_reply(sse_head().chunk(sse("partial")).stall());
  server_->add_reply(sse_head().chunk(sse("again") + "data: [DONE]\n").end_chunks());
  Owner owner(runtime_, openai_config());
  owner.send(Cancel{});  // idle: nothing happens
  owner.generate("long");
  EXPECT_EQ(owner.take(1), (std::vector<LlmEvent>{Delta{"partial"}}));
  owner.generate("while streaming");  // dropped, not queued
  owner.send(Cancel{});
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Cancelled{}}));
  EXPECT_TRUE(logs.contains("LLM: got Generate while already streaming, ignoring"));
  EXPECT_TRUE(logs.contains("LLM generation cancelled (barge-in)"));

  owner.generate("next");
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"again"}, Done{}}));
  EXPECT_EQ(server_->requests().size(), 2U);
  owner.send(Shutdown{});
  EXPECT_TRUE(owner.join().has_value());
}

TEST_F(ChatClient, CancelWhileTheServiceNeverAnswers) {
  server_->add_reply(Reply::head(200, {}, true).stall());
  Owner owner(runtime_, openai_config());
  owner.generate("hello?");
  ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(10)));
  owner.send(Shutdown{});  // cancels the generation only
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Cancelled{}}));
  EXPECT_TRUE(owner.join().has_value());
}

// Streams run beside the blocking pool, not on it: with a pool of two threads, every
// admitted stream reaches the service and blocking work still runs; one past the bound
// is refused at once, and admitted again once a stream ends.
TEST(ChatClientStreams, BoundedAndBesideTheBlockingPool) {
  auto started = ScriptedServer::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  std::unique_ptr<ScriptedServer> server = std::move(*started);
  base::rt::Runtime runtime{base::rt::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  const LlmConfig config = LlmConfig::openai_compatible(server->url("/v1"), "gpt-test", "sk-test-secret");
  for (std::size_t i = 0; i < kMaxConcurrentStreams; ++i) server->add_reply(sse_head().chunk(sse("slow")).stall());
  std::vector<std::unique_ptr<Owner>> owners;
  for (std::size_t i = 0; i < kMaxConcurrentStreams; ++i) {
    owners.push_back(std::make_unique<Owner>(runtime, config));
    owners.back()->generate("talk for a long time");
  }
  ASSERT_TRUE(server->wait_for_requests(kMaxConcurrentStreams, std::chrono::seconds(30)))
      << server->requests().size() << " of " << kMaxConcurrentStreams << " streams reached the service";
  for (auto& owner : owners) EXPECT_EQ(owner->take(1), (std::vector<LlmEvent>{Delta{"slow"}}));
  EXPECT_EQ(runtime.spawn_blocking_handle([] { return 7; }).blocking_join().value_or(0), 7);

  Owner extra(runtime, config);
  extra.generate("one more");
  EXPECT_EQ(extra.until_end(), (std::vector<LlmEvent>{Error{std::string(kStreamsBusyMessage)}, Done{}}));
  EXPECT_EQ(server->requests().size(), kMaxConcurrentStreams);

  owners.front()->send(Cancel{});
  EXPECT_EQ(owners.front()->until_end(), (std::vector<LlmEvent>{Cancelled{}}));
  server->add_reply(sse_head().chunk(sse("now") + "data: [DONE]\n").end_chunks());
  extra.generate("again");
  EXPECT_EQ(extra.until_end(), (std::vector<LlmEvent>{Delta{"now"}, Done{}}));
  for (auto& owner : owners) owner->send(Cancel{});
  owners.clear();
}

TEST_F(ChatClient, UnauthorizedGivesTheApiErrorThenDone) {
  base::log::testing::CaptureSink logs;
  const std::string body = R"({"error":{"message":"Invalid API key","type":"invalid_request_error"}})";
  server_->add_reply(Reply::response(401, body, {{"Content-Type", "application/json"}}));
  Owner owner(runtime_, openai_config());
  owner.generate("Hi");
  const std::string text = "LLM API error 401 Unauthorized: " + body;
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Error{text}, Done{}}));
  EXPECT_TRUE(logs.contains("LLM error: " + text));
}

TEST_F(ChatClient, ErrorBodyIsCapped) {
  base::log::set_level(base::log::Level::off);  // the error line quotes the whole kept body
  server_->add_reply(Reply::head(500).chunk(std::string(kMaxErrorBodyBytes, 'e')).chunk(std::string(4096, 'f')).stall());
  Owner owner(runtime_, openai_config());
  owner.generate("Hi");
  const auto events = owner.until_end();
  ASSERT_EQ(events.size(), 2U);
  base::log::set_level(base::log::Level::info);
  const auto& error = std::get<Error>(events[0]).message;
  EXPECT_TRUE(error == "LLM API error 500 Internal Server Error: " + std::string(kMaxErrorBodyBytes, 'e'));
}

TEST_F(ChatClient, A2xxBodyThatIsNoStreamOrAnErrorInTheStreamFails) {
  const std::string completion = R"({"choices":[{"message":{"content":"plain"}}]})";
  struct Case {
    std::string name;
    Reply reply;
    std::vector<LlmEvent> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"plain JSON completion to a stream request",
                   Reply::response(200, completion, {{"Content-Type", "application/json"}}),
                   {Error{"LLM API answered 200 OK with a body that is not an answer stream (application/json): " +
                          completion},
                    Done{}}});
  cases.push_back({"captive portal page",
                   Reply::response(200, "<html><body>Sign in to the Wi-Fi</body></html>",
                                   {{"Content-Type", "text/html; charset=utf-8"}}),
                   {Error{"LLM API answered 200 OK with a body that is not an answer stream (text/html; "
                          "charset=utf-8): <html><body>Sign in to the Wi-Fi</body></html>"},
                    Done{}}});
  cases.push_back({"empty body",
                   Reply::response(200, "", {{"Content-Type", "text/event-stream"}}),
                   {Error{"LLM API answered 200 OK with a body that is not an answer stream: the body is empty"},
                    Done{}}});
  cases.push_back({"plain text body",
                   Reply::response(200, "upstream connect error", {{"Content-Type", "text/plain"}}),
                   {Error{"LLM API answered 200 OK with a body that is not an answer stream: upstream connect error"},
                    Done{}}});
  cases.push_back({"JSON error object as an event stream's body",
                   sse_head().chunk(R"(  {"error": {"message": "quota exceeded", "code": 429}})").end_chunks(),
                   {Error{"LLM API error 200 OK: quota exceeded"}, Done{}}});
  cases.push_back({"error object inside the stream",
                   sse_head().chunk(sse("Hel") + R"(data: {"error": {"message": "upstream overloaded"}})" "\n\n")
                       .end_chunks(),
                   {Delta{"Hel"}, Error{"LLM API error in the stream: upstream overloaded"}, Done{}}});
  cases.push_back({"an error of text",
                   sse_head().chunk(R"(data: {"error": "model not loaded"})" "\n\n").end_chunks(),
                   {Error{"LLM API error in the stream: model not loaded"}, Done{}}});
  for (auto& c : cases) server_->add_reply(std::move(c.reply));
  Owner owner(runtime_, openai_config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner.generate("Hi");
    EXPECT_EQ(owner.until_end(), c.expected);
  }
}

TEST_F(ChatClient, AnEndlessLineIsBounded) {
  server_->add_reply(sse_head()
                         .chunk("data: {\"choices\": \"" + std::string(kMaxStreamLineBytes / 2, 'x'))
                         .chunk(std::string(kMaxStreamLineBytes / 2, 'x'))
                         .chunk(std::string(4096, 'x'))
                         .stall());
  Owner owner(runtime_, openai_config());
  owner.generate("Hi");
  EXPECT_EQ(owner.until_end(),
            (std::vector<LlmEvent>{Error{"read response body: a stream line is longer than " +
                                         std::to_string(kMaxStreamLineBytes) + " bytes"},
                                   Done{}}));
}

TEST_F(ChatClient, CloseWithoutEndMarker) {
  // A plain body that ends with the connection is a finished stream; the last line
  // without a line feed is dropped.
  server_->add_reply(Reply::head(200, {}, false).write(sse("one") + R"(data: {"choices":[{"delta":{"content":"cut"}}]})").close());
  // A chunked body cut short is a transfer error.
  server_->add_reply(sse_head().chunk(sse("two")).close());
  Owner owner(runtime_, openai_config());
  owner.generate("a");
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"one"}, Done{}}));
  owner.generate("b");
  const auto events = owner.until_end();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], LlmEvent(Delta{"two"}));
  EXPECT_TRUE(std::holds_alternative<Error>(events[1]));
  EXPECT_EQ(events[2], LlmEvent(Done{}));
}

TEST_F(ChatClient, StalledTransferEndsWithTheTimeOutError) {
  server_->add_reply(sse_head().chunk(sse("slow")).stall());
  LlmConfig config = openai_config();
  config.stall_timeout_secs = 1;
  Owner owner(runtime_, config);
  owner.generate("Hi");
  const auto events = owner.until_end();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], LlmEvent(Delta{"slow"}));
  const auto& error = std::get<Error>(events[1]).message;
  EXPECT_NE(error.find("Timeout was reached"), std::string::npos) << error;
  EXPECT_EQ(events[2], LlmEvent(Done{}));
}

TEST_F(ChatClient, GeminiKeyNeverReachesErrorsOrLogs) {
  base::log::testing::CaptureSink logs;
  base::log::set_level(base::log::Level::debug);
  const std::string key = "AIzaTopSecretKey123";
  // A service that echoes the request line in its error body.
  server_->add_reply(Reply::response(400, "bad request for /v1beta/models/g:streamGenerateContent?alt=sse&key=" + key +
                                              " (key " + key + ")"));
  LlmConfig config;
  config.provider = ChatProviderKind::Gemini;
  config.endpoint = server_->url("/v1beta");
  config.model = "g";
  config.api_key = key;
  Owner owner(runtime_, config);
  owner.generate("Hi");
  const auto events = owner.until_end();
  base::log::set_level(base::log::Level::info);
  ASSERT_EQ(events.size(), 2U);
  const auto& error = std::get<Error>(events[0]).message;
  EXPECT_EQ(error, "LLM API error 400 Bad Request: bad request for /v1beta/models/g:streamGenerateContent?alt=sse&key=*** "
                   "(key ***)");
  EXPECT_TRUE(logs.contains("key=***"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(key), std::string::npos) << line.message;
  ASSERT_EQ(server_->requests().size(), 1U);
  EXPECT_NE(server_->requests()[0].target.find("key=" + key), std::string::npos);
}

TEST_F(ChatClient, StreamsOverHttpsWithTheTestAuthority) {
  auto pki = base::http::testing::make_test_pki();
  ASSERT_TRUE(pki.has_value()) << pki.error();
  const auto ca_file = std::filesystem::temp_directory_path() / ("kivo-llm-ca-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(base::http::testing::write_text_file(ca_file, pki->ca.cert_pem).has_value());
  ScopedEnv trust("SSL_CERT_FILE", ca_file.string());
  auto tls = ScriptedServer::start(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
  ASSERT_TRUE(tls.has_value()) << tls.error();
  (*tls)->add_reply(sse_head().chunk(sse("secure") + "data: [DONE]\n").end_chunks());
  {
    Owner owner(runtime_, LlmConfig::openai_compatible((*tls)->url("/v1"), "m", "k"));
    owner.generate("Hi");
    EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"secure"}, Done{}}));
  }
  std::filesystem::remove(ca_file);
}

TEST_F(ChatClient, ExplicitProxyThroughTinyproxy) {
  using kivo_voice_provider::testing::TinyProxy;
  if (!TinyProxy::binary()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  auto proxy = TinyProxy::start("kivo", "s3cret");
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  server_->add_reply(sse_head().chunk(sse("proxied") + "data: [DONE]\n").end_chunks());

  // Wrong credentials: the proxy itself refuses, so the request did go through it.
  LlmConfig config = openai_config();
  config.proxy = "http://kivo:wrong@127.0.0.1:" + std::to_string((*proxy)->port());
  {
    Owner owner(runtime_, config);
    owner.generate("Hi");
    const auto events = owner.until_end();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_TRUE(std::get<Error>(events[0]).message.starts_with("LLM API error 401 Unauthorized: "))
        << std::get<Error>(events[0]).message;
    EXPECT_TRUE(server_->requests().empty());
  }
  config.proxy = "  " + (*proxy)->url() + " ";
  Owner owner(runtime_, config);
  owner.generate("Hi");
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"proxied"}, Done{}}));
  EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(ChatClient, SystemProxySettingFollowsTheEnvironment) {
  using kivo_voice_provider::testing::TinyProxy;
  if (!TinyProxy::binary()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  auto proxy = TinyProxy::start("kivo", "s3cret");
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  // Wrong credentials make a request through the environment's proxy fail visibly.
  ScopedEnv via_env("http_proxy", "http://kivo:wrong@127.0.0.1:" + std::to_string((*proxy)->port()));
  ScopedEnv no_bypass("NO_PROXY", "");
  server_->add_reply(sse_head().chunk(sse("direct") + "data: [DONE]\n").end_chunks());

  LlmConfig config = openai_config();
  config.proxy = " SYSTEM ";
  {
    Owner owner(runtime_, config);
    owner.generate("Hi");
    const auto events = owner.until_end();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_TRUE(std::get<Error>(events[0]).message.starts_with("LLM API error 401 Unauthorized: "));
    EXPECT_TRUE(server_->requests().empty());
  }
  // Only blanks: no proxy at all, the environment's included.
  config.proxy = "   ";
  Owner owner(runtime_, config);
  owner.generate("Hi");
  EXPECT_EQ(owner.until_end(), (std::vector<LlmEvent>{Delta{"direct"}, Done{}}));
}

TEST_F(ChatClient, UnusableProxyEndsTheTaskWithOneError) {
  LlmConfig config = openai_config();
  config.proxy = "ftp://user:pw@proxy:1";
  Owner owner(runtime_, config);
  const LlmEvent first = owner.next();
  ASSERT_TRUE(std::holds_alternative<Error>(first));
  EXPECT_EQ(std::get<Error>(first).message, "proxy URL ftp://user:***@proxy:1: unsupported proxy scheme ftp");
  EXPECT_TRUE(owner.join().has_value());
  EXPECT_EQ(owner.next(), LlmEvent(Error{"<event channel closed>"}));
}

TEST_F(ChatClient, RequestsThatCannotBeSentFailTheGenerationOnly) {
  LlmConfig azure;  // Azure at the default endpoint: a relative URL
  azure.provider = ChatProviderKind::AzureOpenAi;
  LlmConfig refused = LlmConfig::openai_compatible("http://127.0.0.1:1/v1", "m", "");
  for (const LlmConfig& config : {azure, refused}) {
    Owner owner(runtime_, config);
    owner.generate("Hi");
    const auto events = owner.until_end();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_FALSE(std::get<Error>(events[0]).message.empty());
    EXPECT_EQ(events[1], LlmEvent(Done{}));
    owner.send(Shutdown{});
    EXPECT_TRUE(owner.join().has_value());
  }
}

TEST_F(ChatClient, OneTurnHelper) {
  server_->add_reply(sse_head().chunk(sse("a") + sse("b") + "data: [DONE]\n").end_chunks());
  server_->add_reply(Reply::response(401, R"({"error":"no"})"));
  server_->add_reply(sse_head()
                         .chunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"lookup"}}]},"finish_reason":"tool_calls"}]})"
                                "\n")
                         .end_chunks());
  struct Case {
    const char* name;
    std::string deltas;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"success", "ab", std::nullopt},
      {"service error", "", R"(LLM API error 401 Unauthorized: {"error":"no"})"},
      {"tool call", "", "unexpected LLM tool call: lookup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string deltas;
    auto append = [&deltas](std::string_view text) { deltas.append(text); };
    const base::Status status = runtime_.block_on(
        chat::stream_chat_messages(runtime_, openai_config(), {ChatMessage::text("user", "Hi")}, append));
    EXPECT_EQ(deltas, c.deltas);
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error();
    }
  }
}

}  // namespace
}  // namespace kivo_llm::openai::client
