// The client's time limits on an injected clock, against a scripted server that stays
// silent: the handshake's 30 s, a request's 30 s, and a thread read dequeued after its
// deadline.
#include "kivo_tovik_agent_codex/app_server_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_agent_codex/testing/scripted_app_server.h"

namespace kivo_tovik_agent_codex::app_server_client {
namespace {

namespace asio = boost::asio;
namespace ev = kivo_tovik_protocol::stream::events;
using testing::ScriptedAppServer;
using testing::ScriptedAppServerOptions;
using Value = base::json::Value;
using ClientPtr = std::unique_ptr<CodexAppServerClient>;

asio::awaitable<std::expected<ClientPtr, TovikError>> start_client(base::rt::Runtime* runtime, std::string url) {
  CodexAppServerClientConfig config;
  config.listen_url = std::move(url);
  config.approval_policy = "untrusted";
  config.sandbox_mode = "read-only";
  co_return co_await CodexAppServerClient::start(*runtime, std::move(config));
}
asio::awaitable<CommandResult> list_on(CodexAppServerClient* client) { co_return co_await client->list_threads(); }
asio::awaitable<void> shutdown_of(CodexAppServerClient* client) { co_await client->shutdown(); }

class ClientClock : public ::testing::Test {
 protected:
  ClientClock() : runtime_(options(clock_)) {}
  static base::rt::RuntimeOptions options(std::shared_ptr<base::rt::ManualClock> clock) {
    base::rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = std::move(clock);
    return o;
  }
  // Waits (without moving time) until `n` waiters are parked on the clock.
  void wait_parked(std::size_t n) const {
    while (clock_->parked() < n) std::this_thread::yield();
  }

  std::shared_ptr<base::rt::ManualClock> clock_ = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime runtime_;
};

TEST_F(ClientClock, SilentInitializeFailsTheStartAfterThirtySeconds) {
  auto server = ScriptedAppServer::start(ScriptedAppServerOptions::silent(false, true));
  ASSERT_TRUE(server);
  auto task = runtime_.spawn(start_client(&runtime_, (*server)->url()));
  ASSERT_TRUE((*server)->wait_received(1));
  wait_parked(1);
  clock_->advance(std::chrono::seconds(29));
  EXPECT_FALSE(task.is_finished());
  clock_->advance(std::chrono::seconds(1));
  auto started = task.blocking_join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().display(), "codex app-server client initialize timed out");
  EXPECT_EQ((*server)->received_texts().size(), 1u) << "no initialized notification after a failed handshake";
}

TEST_F(ClientClock, RequestsTimeOutAndLateReadsAreRefusedUnsent) {
  auto server = ScriptedAppServer::start();
  ASSERT_TRUE(server);
  auto started = runtime_.block_on(start_client(&runtime_, (*server)->url()));
  ASSERT_TRUE(started) << started.error().display();
  ClientPtr client = std::move(*started);

  auto listing = runtime_.spawn(list_on(client.get()));
  ASSERT_TRUE((*server)->wait_received(3));
  wait_parked(1);
  // Queued behind the listing, with a deadline that passes while it waits.
  auto [reply_tx, reply_rx] = base::rt::oneshot<monitor::ReadReply>();
  monitor::CodexAppServerReadRequest late{"t1", clock_->now() + std::chrono::seconds(5), std::move(reply_tx)};
  ASSERT_TRUE(client->snapshot_source().try_request(std::move(late)));
  clock_->advance(std::chrono::seconds(30));
  auto listed = listing.blocking_join();
  ASSERT_TRUE(listed);
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().display(), "codex app-server client thread/list timed out");
  auto reply = reply_rx.blocking_recv();
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().display(), "codex app-server thread/read timed out for t1");
  EXPECT_EQ((*server)->received_texts().size(), 3u) << "the late read wrote nothing";
  // Open but not answering: the owner is told, until an answer comes again.
  EXPECT_TRUE(client->connected());
  EXPECT_FALSE(client->answering());
  (*server)->set_handler([](const Value& message) {
    std::vector<testing::ServerFrame> frames;
    if (message.value("method", "") == "thread/list") {
      frames.emplace_back(testing::SendJson{ScriptedAppServer::answer(message, Value::parse(R"({"data":[]})"))});
    }
    return frames;
  });
  auto again = runtime_.block_on(list_on(client.get()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(client->answering());
  runtime_.block_on(shutdown_of(client.get()));
}

// A connection lost under a waiting request, or ended by a message over the size bound,
// ends the reader with both notices and fails the waiting request at once (the clock
// never moves); later requests fail at once too.
TEST_F(ClientClock, EndedConnectionFailsTheWaitingRequestAtOnce) {
  const struct {
    const char* name;
    testing::ServerFrame end;
  } cases[] = {
      {"dropped", testing::DropConnection{}},
      {"oversized message", testing::SendText{std::string(kMaxMessageBytes + 1, ' ')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedAppServer::start();
    ASSERT_TRUE(server);
    (*server)->set_handler([end = c.end](const Value& message) {
      std::vector<testing::ServerFrame> frames;
      if (message.value("method", "") == "thread/list") frames.push_back(end);
      return frames;
    });
    auto started = runtime_.block_on(start_client(&runtime_, (*server)->url()));
    ASSERT_TRUE(started) << started.error().display();
    ClientPtr client = std::move(*started);
    EXPECT_TRUE(client->connected());
    auto events = client->subscribe_stream();
    auto listing = runtime_.spawn(list_on(client.get()));
    std::vector<std::string> errors;
    while (errors.size() < 2) {
      auto got = events.blocking_recv();
      ASSERT_TRUE(got);
      if (const auto* error = std::get_if<ev::Error>(&*got)) errors.push_back(error->message);
    }
    EXPECT_TRUE(errors[0].starts_with("codex app-server client websocket error: ")) << errors[0];
    EXPECT_EQ(errors[1], "codex app-server client exited");
    auto listed = listing.blocking_join();
    ASSERT_TRUE(listed);
    ASSERT_FALSE(*listed);
    EXPECT_EQ(listed->error().display(), "codex app-server client thread/list: connection closed");
    EXPECT_FALSE(client->connected());
    auto again = runtime_.block_on(list_on(client.get()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "codex app-server client thread/list: connection closed");
    runtime_.block_on(shutdown_of(client.get()));
  }
}

}  // namespace
}  // namespace kivo_tovik_agent_codex::app_server_client
