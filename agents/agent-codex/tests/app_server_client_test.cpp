// The app-server client against a scripted server on a real loopback WebSocket.
#include "kivo_tovik_agent_codex/app_server_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

namespace kivo_tovik_agent_codex::app_server_client {
// A namespace of the file's own: its helpers keep their short names beside those of the
// other test files that share its unit.
namespace client_test {
namespace {

namespace asio = boost::asio;
namespace ev = kivo_tovik_protocol::stream::events;
namespace tev = kivo_tovik_protocol::event::events;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::pet::PetState;
using testing::ScriptedAppServer;
using testing::ServerFrame;
using testing::SendJson;
using testing::SendText;
using Value = base::json::Value;
using ClientPtr = std::unique_ptr<CodexAppServerClient>;

Value json(std::string_view text) { return Value::parse(text); }

base::rt::RuntimeOptions two_workers() {
  base::rt::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

CodexAppServerClientConfig config_for(const std::string& url) {
  CodexAppServerClientConfig config;
  config.listen_url = url;
  config.approval_policy = "on-request";
  config.sandbox_mode = "read-only";
  config.thread_list_limit = 30;
  config.connect_timeout = std::chrono::milliseconds(300);
  return config;
}

asio::awaitable<std::expected<ClientPtr, TovikError>> start_client(base::rt::Runtime* runtime,
                                                                   CodexAppServerClientConfig config) {
  co_return co_await CodexAppServerClient::start(*runtime, std::move(config));
}

asio::awaitable<CommandResult> call_on(CodexAppServerClient* client, HostCommandKind kind) {
  co_return co_await client->call(std::move(kind));
}

asio::awaitable<void> shutdown_of(CodexAppServerClient* client) { co_await client->shutdown(); }

// The server's answer to every "thread/list": notifications first, then the answer.
ScriptedAppServer::Handler list_answer(std::vector<ServerFrame> before, Value result = json(R"({"data":[]})")) {
  return [before = std::move(before), result = std::move(result)](const Value& message) {
    std::vector<ServerFrame> frames;
    if (message.value("method", "") != "thread/list") return frames;
    frames = before;
    frames.emplace_back(SendJson{ScriptedAppServer::answer(message, result)});
    return frames;
  };
}

template <class T>
std::vector<T> drain(base::rt::BroadcastReceiver<T>& receiver) {
  std::vector<T> out;
  for (;;) {
    auto got = receiver.try_recv();
    if (!got) break;
    out.push_back(std::move(*got));
  }
  return out;
}

class AppServerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedAppServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  ClientPtr start(CodexAppServerClientConfig config) {
    auto client = runtime_.block_on(start_client(&runtime_, std::move(config)));
    EXPECT_TRUE(client) << (client ? "" : client.error().display());
    return client ? std::move(*client) : nullptr;
  }
  ClientPtr start() { return start(config_for(server_->url())); }
  CommandResult call(CodexAppServerClient& client, HostCommandKind kind) {
    return runtime_.block_on(call_on(&client, std::move(kind)));
  }

  base::rt::Runtime runtime_{two_workers()};
  std::unique_ptr<ScriptedAppServer> server_;
};

TEST_F(AppServerClient, HandshakeThenRequestsWithIdsFromOne) {
  server_->set_handler(list_answer({}, json(R"({"data":[],"nextCursor":null})")));
  auto client = start();
  ASSERT_TRUE(client);
  auto listed = call(*client, commands::ListThreads{});
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, json(R"({"data":[],"nextCursor":null})"));
  const auto texts = server_->received_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":)"
                      R"({"name":"kivo-tovik-app-server-client","version":"0.1.0"},"capabilities":)"
                      R"({"experimentalApi":true}}})");
  EXPECT_EQ(texts[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(texts[2], R"({"jsonrpc":"2.0","id":2,"method":"thread/list","params":)"
                      R"({"archived":false,"limit":30,"sortKey":"updated_at"}})");
  const auto upgrades = server_->upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_FALSE(upgrades[0].authorization) << "no extra request headers without a token";
  EXPECT_FALSE(upgrades[0].origin);

  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(server_->received().at(3)["id"], 1) << "each client counts its own ids";
  runtime_.block_on(shutdown_of(client.get()));
  runtime_.block_on(shutdown_of(second.get()));
}

TEST_F(AppServerClient, ConnectFailureTexts) {
  const std::string closed_url = [] {
    auto gone = ScriptedAppServer::start();
    return (*gone)->url();
  }();
  auto refused = runtime_.block_on(start_client(&runtime_, config_for(closed_url)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "connect codex app-server client " + closed_url + ": IO error: Connection refused");

  auto silent = ScriptedAppServer::start(testing::ScriptedAppServerOptions::silent(true, false));
  auto timed_out = runtime_.block_on(start_client(&runtime_, config_for((*silent)->url())));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().display().starts_with("connect codex app-server client " + (*silent)->url() +
                                                      ": WebSocket protocol error: "))
      << timed_out.error().display();

  auto guarded = ScriptedAppServer::start(testing::ScriptedAppServerOptions::with_token("s3cret"));
  auto config = config_for((*guarded)->url());
  config.bearer_token = "wrong-token";
  auto unauthorized = runtime_.block_on(start_client(&runtime_, config));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().display(),
            "connect codex app-server client " + (*guarded)->url() + ": HTTP error: 401 Unauthorized");
  EXPECT_EQ(unauthorized.error().display().find("wrong-token"), std::string::npos);
  config.bearer_token = "s3cret";
  auto authorized = runtime_.block_on(start_client(&runtime_, config));
  ASSERT_TRUE(authorized);
  EXPECT_EQ((*guarded)->upgrades().back().authorization, "Bearer s3cret");
  runtime_.block_on(shutdown_of(authorized->get()));
}

TEST_F(AppServerClient, AnswersTheirErrorsAndDropsForeignResponses) {
  server_->set_handler([](const Value& message) {
    std::vector<ServerFrame> frames;
    const std::string method = message.value("method", "");
    if (method == "thread/read") {
      frames.emplace_back(SendText{R"({"id":99,"result":{"late":true}})"});
      frames.emplace_back(SendText{"not json at all"});
      frames.emplace_back(SendJson{ScriptedAppServer::error_answer(message, json(R"({"code":-1,"message":"no"})"))});
    } else if (method == "account/read") {
      frames.emplace_back(SendJson{ScriptedAppServer::answer(message, json(R"({"account":null})"))});
      frames.emplace_back(SendJson{ScriptedAppServer::answer(message, json(R"({"again":true})"))});
    }
    return frames;
  });
  auto client = start();
  ASSERT_TRUE(client);
  auto raw = client->subscribe_raw();
  auto failed = call(*client, commands::ReadThread{"t1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), R"(codex app-server client thread/read failed: {"code":-1,"message":"no"})");
  auto account = call(*client, commands::ReadAccount{});
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, json(R"({"account":null})")) << "the second answer to the same id finds nobody";
  EXPECT_TRUE(drain(raw).empty()) << "responses and unparsable frames are no raw events";
  runtime_.block_on(shutdown_of(client.get()));
}

TEST_F(AppServerClient, NotificationsPublishInArrivalOrder) {
  server_->set_handler(list_answer(
      {SendText{R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"t1","turn":{"id":"u1"}}})"},
       SendText{R"({"method":"thread/status/changed","params":{"threadId":"t1","status":{"type":"active"}}})"},
       SendText{R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","delta":"He"}})"},
       SendText{R"({"method":"thread/status/changed","params":{"threadId":"t1","status":{"type":"idle"}}})"},
       SendText{R"({"method":"thread/started","params":{"thread":{"id":"t2","turns":[]}}})"},
       SendText{R"({"method":"something/new","params":{}})"}},
      json(R"({"data":[{"id":"t3","status":{"type":"active"}}]})")));
  auto client = start();
  ASSERT_TRUE(client);
  auto raw = client->subscribe_raw();
  auto stream = client->subscribe_stream();
  auto tovik = client->subscribe_tovik();
  auto updates = client->snapshot_source().take_subscription();
  ASSERT_TRUE(call(*client, commands::ListThreads{}));

  EXPECT_EQ(drain(raw).size(), 6u);
  std::vector<std::string> streamed;
  for (const auto& event : drain(stream)) {
    if (const auto* status = std::get_if<ev::Status>(&event)) streamed.push_back("status " + status->text);
    if (const auto* delta = std::get_if<ev::AssistantDelta>(&event)) streamed.push_back("delta " + delta->text);
    if (const auto* started = std::get_if<ev::ThreadStarted>(&event)) streamed.push_back("started " + started->thread_id);
  }
  EXPECT_EQ(streamed, (std::vector<std::string>{"status Codex turn started", "status Codex active", "delta He",
                                                "status Codex idle", "started t2"}));
  std::vector<std::string> pets;
  for (const auto& event : drain(tovik)) {
    if (const auto* pet = std::get_if<tev::PetStateChanged>(&event)) {
      pets.push_back(pet->session_id + (pet->state == PetState::kBusy ? " busy" : pet->state == PetState::kIdle ? " idle" : " other"));
    }
  }
  EXPECT_EQ(pets, (std::vector<std::string>{"t1 busy", "t1 idle", "t2 idle"}))
      << "the second busy of t1 is a repeat; thread/list answers publish no pet state";
  std::vector<std::string> snapshots;
  for (const auto& update : drain(updates)) {
    snapshots.push_back(update.snapshot.session_id + (update.publish ? " publish" : "") + (update.history ? " history" : ""));
  }
  EXPECT_EQ(snapshots, (std::vector<std::string>{"t2 publish history", "t3"}));
  runtime_.block_on(shutdown_of(client.get()));
}

// Updates published while nobody has taken a subscription are not kept (the ring would
// hold each whole snapshot until a reader read it); a taken subscription gets those after.
TEST(SnapshotSource, HoldsNoUpdatesUntilASubscriptionIsTaken) {
  auto [updates, unused] = base::rt::broadcast<monitor::CodexAppServerSnapshotUpdate>(8);
  { auto dropped = std::move(unused); }
  auto [reads, read_queue] = base::rt::channel<monitor::CodexAppServerReadRequest>(4);
  auto [hydration, hydration_state] = base::rt::watch(monitor::CodexAppServerInitialHydration{});
  monitor::CodexAppServerSnapshotSource source(updates, reads, std::nullopt, hydration_state, std::chrono::seconds(1));
  monitor::CodexAppServerSnapshotUpdate update;
  update.snapshot.session_id = "t1";
  (void)updates.send(update);
  EXPECT_EQ(updates.receiver_count(), 0u);
  EXPECT_EQ(updates.held(), 0u);
  auto taken = source.take_subscription();
  update.snapshot.session_id = "t2";
  ASSERT_TRUE(updates.send(update));
  auto got = taken.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->snapshot.session_id, "t2");
}

TEST_F(AppServerClient, ApprovalsAreAnsweredOnceUnderTheirOwnId) {
  server_->set_handler([](const Value& message) {
    std::vector<ServerFrame> frames;
    const std::string method = message.value("method", "");
    if (method == "thread/list") {
      frames.emplace_back(SendText{R"({"id":12,"method":"item/commandExecution/requestApproval","params":)"
                                   R"({"threadId":"t1","command":"touch x"}})"});
      frames.emplace_back(SendText{R"({"id":"p1","method":"item/permissions/requestApproval","params":)"
                                   R"({"threadId":"t1","turnId":"u1","permissions":{"network":true}}})"});
      frames.emplace_back(SendJson{ScriptedAppServer::answer(message, json(R"({"data":[]})"))});
    } else if (method == "turn/interrupt") {
      frames.emplace_back(SendJson{ScriptedAppServer::answer(message, json("{}"))});
    }
    return frames;
  });
  auto client = start();
  ASSERT_TRUE(client);
  auto stream = client->subscribe_stream();
  ASSERT_TRUE(call(*client, commands::ListThreads{}));
  std::vector<std::string> asked;
  for (const auto& event : drain(stream)) {
    if (const auto* approval = std::get_if<ev::ApprovalRequested>(&event)) asked.push_back(approval->request.id);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"12", "p1"}));

  auto allowed = call(*client, commands::RespondApproval{ApprovalResponse{"12", {}, {}, ApprovalDecision::kAllow}});
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_EQ(*allowed, Value());
  ASSERT_TRUE(server_->wait_received(4));
  EXPECT_EQ(server_->received_texts().at(3), R"({"id":12,"result":{"decision":"accept"}})");

  auto again = call(*client, commands::RespondApproval{ApprovalResponse{"12", {}, {}, ApprovalDecision::kDeny}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "no pending codex approval request 12");
  auto unknown = call(*client, commands::RespondApproval{ApprovalResponse{"nope", {}, {}, ApprovalDecision::kAllow}});
  EXPECT_FALSE(unknown);

  auto denied = call(*client, commands::RespondApproval{ApprovalResponse{"p1", {}, {}, ApprovalDecision::kDeny}});
  ASSERT_TRUE(denied) << denied.error().display();
  const auto received = server_->received();
  ASSERT_EQ(received.size(), 6u) << "nothing was written for the refused answers";
  EXPECT_EQ(received[4], json(R"({"id":"p1","result":{"permissions":{},"scope":"turn","strictAutoReview":true}})"));
  EXPECT_EQ(received[5]["method"], "turn/interrupt");
  EXPECT_EQ(received[5]["params"], json(R"({"threadId":"t1","turnId":"u1"})"));
  runtime_.block_on(shutdown_of(client.get()));
}

TEST_F(AppServerClient, SessionAndTurnCommands) {
  server_->set_handler([](const Value& message) {
    std::vector<ServerFrame> frames;
    const std::string method = message.value("method", "");
    Value result = json("{}");
    if (method == "thread/start") result = json(R"({"thread":{"id":"t9","turns":[]}})");
    if (method == "thread/resume") result = json(R"({"thread":{}})");
    if (method == "turn/start") result = json(R"({"turn":{"id":"u9"}})");
    if (method == "thread/list") {
      frames.emplace_back(SendText{R"({"method":"turn/completed","params":{"threadId":"t9","turn":{"id":"old"}}})"});
    }
    if (method == "thread/read") {
      frames.emplace_back(SendText{R"({"method":"turn/completed","params":{"threadId":"t9","turn":{}}})"});
    }
    frames.emplace_back(SendJson{ScriptedAppServer::answer(message, result)});
    return frames;
  });
  auto client = start();
  ASSERT_TRUE(client);
  auto started = call(*client, commands::StartSession{SendMessageRequest{"", std::nullopt, std::string("m1")}});
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, "t9");
  auto resumed = call(*client, commands::ResumeSession{"t4", SendMessageRequest{"  ", std::nullopt, std::nullopt}});
  EXPECT_EQ(resumed.value_or(Value()), "t4") << "a resume answer without thread.id keeps the given id";
  EXPECT_TRUE(call(*client, commands::InterruptTurn{"t9"}));
  EXPECT_TRUE(call(*client, commands::InterruptTurn{"t9"})) << "the turn stays until it completes";
  ASSERT_TRUE(call(*client, commands::ListThreads{}));  // completes another turn: t9 stays
  EXPECT_TRUE(call(*client, commands::InterruptTurn{"t9"}));
  ASSERT_TRUE(call(*client, commands::ReadThread{"t9"}));  // completes without a turn id
  auto none = call(*client, commands::InterruptTurn{"t9"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no active codex turn to interrupt");

  std::vector<std::string> methods;
  for (const auto& m : server_->received()) methods.push_back(m.value("method", "-"));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                               "thread/resume", "turn/interrupt", "turn/interrupt", "thread/list",
                                               "turn/interrupt", "thread/read"}));
  const auto received = server_->received();
  EXPECT_EQ(received[3]["params"]["input"], json(R"([{"type":"text","text":""}])"));
  EXPECT_EQ(received[3]["params"]["model"], "m1");
  EXPECT_EQ(received[5]["params"], json(R"({"threadId":"t9","turnId":"u9"})"));
  runtime_.block_on(shutdown_of(client.get()));
}

TEST_F(AppServerClient, PingsCloseAndDroppedConnections) {
  server_->set_handler(list_answer({testing::SendPing{"abc"}}));
  auto client = start();
  ASSERT_TRUE(client);
  auto stream = client->subscribe_stream();
  ASSERT_TRUE(call(*client, commands::ListThreads{}));
  ASSERT_TRUE(server_->wait_pongs(1));
  EXPECT_EQ(server_->pongs(), std::vector<std::string>{"abc"});

  const struct {
    const char* name;
    ServerFrame end;
    std::vector<std::string> errors;
  } cases[] = {
      {"close", testing::SendClose{}, {"codex app-server client exited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = start();
    ASSERT_TRUE(ended);
    auto events = ended->subscribe_stream();
    server_->set_handler([end = c.end](const Value& message) {
      std::vector<ServerFrame> frames;
      if (message.value("method", "") != "account/read") return frames;
      frames.emplace_back(SendJson{ScriptedAppServer::answer(message, json("{}"))});
      frames.push_back(end);
      return frames;
    });
    ASSERT_TRUE(call(*ended, commands::ReadAccount{}));
    std::vector<std::string> seen;
    while (seen.size() < c.errors.size()) {
      auto got = events.blocking_recv();
      ASSERT_TRUE(got);
      if (const auto* error = std::get_if<ev::Error>(&*got)) seen.push_back(error->message);
    }
    EXPECT_EQ(seen.back(), c.errors.back());
    if (c.errors.size() > 1) {
      EXPECT_TRUE(seen[0].starts_with("codex app-server client websocket error: ")) << seen[0];
    } else {
      // The next request fails at once, unsent.
      auto later = call(*ended, commands::ListThreads{});
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().display(), "codex app-server client thread/list: connection closed");
      EXPECT_FALSE(ended->connected());
    }
    runtime_.block_on(shutdown_of(ended.get()));
  }
  runtime_.block_on(shutdown_of(client.get()));
  auto after = call(*client, commands::ListThreads{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "codex app-server client stopped");
}

}  // namespace
}  // namespace client_test
}  // namespace kivo_tovik_agent_codex::app_server_client
