// GET /jsonrpc through a real loopback socket with the Python websockets client as the
// peer: refusals before the upgrade, JSON-RPC answers under the id as sent and frame
// errors, a live dictation whose notifications reach only its own client, a close
// mid-dictation that cancels the session and one right after a stop that lets it finish.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../../voice_session/tests/live_session_fixture.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/stop.h"
#include "base/log/testing/capture_sink.h"
#include "base/process/child.h"
#include "base/testing/held_memory.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

// One Python client process, driven line by line.
class Peer {
 public:
  explicit Peer(std::function<void()> drive) : drive_(std::move(drive)) {
    base::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {JSONRPC_CLIENT};
    base::process::ChildOptions options;
    options.stderr_mode = base::process::ChildStderr::kCapture;
    auto started = base::process::Child::start(command, options);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) child_.emplace(std::move(*started));
  }
  ~Peer() {
    if (child_) {
      child_->close_stdin();
      if (!child_->wait(5s)) (void)child_->kill();
    }
  }
  void command(const Value& c) { ASSERT_TRUE(child_->write_stdin(base::json::write(c) + "\n", 5s)); }
  void connect(std::uint16_t port, std::optional<std::string> token, std::optional<std::string> origin = {}) {
    Value c = {{"op", "connect"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc"}};
    c["headers"] = Value::object();
    if (token) c["headers"]["Authorization"] = "Bearer " + *token;
    if (origin) c["origin"] = *origin;
    command(c);
  }
  void send(const Value& frame) { command({{"op", "send"}, {"frame", frame}}); }
  void send_text(std::string frame) { command({{"op", "send"}, {"frame", std::move(frame)}}); }
  // The next line the client printed, moving the test's clocks meanwhile; nothing when
  // `enough` holds first.
  std::optional<Value> next_or(const std::function<bool()>& enough) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto line = child_->read_line(2ms);
      if (line && *line) {
        auto parsed = base::json::parse(**line);
        EXPECT_TRUE(parsed) << **line;
        lines.push_back(**line);
        return parsed.value_or(Value());
      }
      if (line) break;  // the client's output ended (a time-out is an error: poll again)
      if (enough && enough()) return std::nullopt;
      if (drive_) drive_();
    }
    ADD_FAILURE() << "no line from the client; stderr: " << child_->stderr_data();
    return std::nullopt;
  }
  Value next() { return next_or({}).value_or(Value()); }
  // Lines until one satisfies `stop` (that one included), or until `enough` holds.
  template <class F>
  std::vector<Value> until(F stop, const std::function<bool()>& enough = {}) {
    std::vector<Value> out;
    for (int i = 0; i < 5000; ++i) {
      auto line = next_or(enough);
      if (!line) break;
      out.push_back(std::move(*line));
      if (stop(out.back())) break;
    }
    return out;
  }
  std::vector<std::string> lines;

 private:
  std::function<void()> drive_;
  std::optional<base::process::Child> child_;
};

Value request(int id, std::string method, Value params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}
bool answers(const Value& v, int id) { return v.is_object() && v.contains("id") && v["id"] == id; }
std::string method_of(const Value& v) { return v.contains("method") ? v["method"].get<std::string>() : ""; }

class JsonRpcSocketTest : public voice_input::test::LiveSessionTest {
 protected:
  void SetUp() override {
    LiveSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.manage(std::make_shared<voice_input::VoiceStopOptions>(
        voice_input::VoiceStopOptions{.clock = stop_clock})));
    hub->forward = transport::voice_client_hub(app);
    auto started = start_server(app, testing::free_port());
    ASSERT_TRUE(started) << started.error();
    server = *started;
    auto read = read_access_token_file(home.config_dir());
    ASSERT_TRUE(read) << read.error();
    token = *read;
  }
  void TearDown() override {
    if (server) server->stop();
    LiveSessionTest::TearDown();
  }
  // While a client waits: the turn's clock moves until the speech reached the server
  // (then it stands still, so the commit waits for the server's final), the microphone
  // talks once the turn listens, and the stop's poll clock moves.
  void drive() {
    if (!released && listening()) {
      mic->release_capture();
      released = true;
    }
    const bool spoken = released && volcano->frames().size() >= 6;
    if (!spoken && clock->pending() > 0) clock->advance(2ms);
    if (stop_clock->pending() > 0) stop_clock->advance(voice_input::kStopPollPause);
    std::this_thread::yield();
  }
  bool listening() const {
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == "voice-input-started") return true;
    }
    return false;
  }
  std::unique_ptr<Peer> peer() {
    return std::make_unique<Peer>([this] { drive(); });
  }
  // The answer's status line to a hand-written upgrade with the token and `host`.
  std::string raw_upgrade(const std::string& host) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), server->port()});
    const std::string upgrade = "GET /jsonrpc HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                                token + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(upgrade));
    std::string answer(12, '\0');
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::buffer(answer), ec);
    return answer;
  }
  bool slot_empty() {
    return with_slot([](voice_input::VoiceInputManagerSlot& s) { return !s.manager->active.has_value(); });
  }

  std::shared_ptr<base::rt::ManualClock> stop_clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<LocalApiServer> server;
  std::string token;
  bool released = false;
};

TEST_F(JsonRpcSocketTest, RefusedWithoutTheTokenOrFromAForeignOrigin) {
  auto ws = peer();
  ws->connect(server->port(), std::nullopt);
  EXPECT_EQ(ws->next(), Value({{"refused", 401}}));
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  ws->connect(server->port(), wrong);
  EXPECT_EQ(ws->next(), Value({{"refused", 401}}));
  ws->connect(server->port(), token, "https://evil.example");
  EXPECT_EQ(ws->next(), Value({{"refused", 403}}));
  // A name that is not the loopback's (a rebound DNS name): refused before anything else.
  EXPECT_EQ(raw_upgrade("evil.example:" + std::to_string(server->port())).substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(raw_upgrade("127.0.0.1:" + std::to_string(server->port())).substr(0, 12), "HTTP/1.1 101");
  EXPECT_TRUE(drive_until([&] { return transport::event_bus(app)->ws_clients().empty(); }, false));
}

TEST_F(JsonRpcSocketTest, AnswersUnderTheIdAsSentAndRefusesBadFrames) {
  auto ws = peer();
  ws->connect(server->port(), token, "http://localhost:5173");
  ASSERT_EQ(ws->next(), Value({{"connected", true}}));
  // The client joins the bus once its handshake is through, which the peer may see first.
  ASSERT_TRUE(drive_until([&] { return transport::event_bus(app)->ws_clients().size() == 1u; }, false));

  ws->send({{"jsonrpc", "2.0"}, {"id", "a-1"}, {"method", "voice.init"}});
  EXPECT_EQ(ws->next(), Value::parse(R"({"jsonrpc":"2.0","id":"a-1","result":{"ok":true}})"));
  ws->send(request(7, "voice.Init", nullptr));
  EXPECT_EQ(ws->next(),
            Value::parse(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Unknown method: voice.Init"}})"));
  ws->send(request(8, "voice.interrupt", Value::array()));
  EXPECT_EQ(ws->next()["error"]["code"], -32602);
  ws->send_text("{not json");
  auto parse = ws->next();
  EXPECT_EQ(parse["error"]["code"], -32700);
  EXPECT_TRUE(parse["id"].is_null());
  ws->send_text(R"({"id": 9, "method": "voice.init"})");
  EXPECT_EQ(ws->next(), Value::parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":)"
                                         R"("Invalid Request: needs \"jsonrpc\": \"2.0\", a string \"method\" and a )"
                                         R"(string, number or null \"id\""}})"));
  // A notification is run and not answered: the next answer is the next request's.
  ws->send({{"jsonrpc", "2.0"}, {"method", "voice.init"}});
  ws->send(request(10, "voice.init", nullptr));
  EXPECT_TRUE(answers(ws->next(), 10));
  ws->command({{"op", "close"}});
  EXPECT_EQ(ws->next(), Value({{"closed", true}}));
}

TEST_F(JsonRpcSocketTest, DictationNotifiesItsOwnClientOnlyAndStopAnswersTheText) {
  auto owner = peer();
  auto other = peer();
  owner->connect(server->port(), token);
  ASSERT_EQ(owner->next(), Value({{"connected", true}}));
  other->connect(server->port(), token);
  ASSERT_EQ(other->next(), Value({{"connected", true}}));

  owner->send(request(1, "voice.init", nullptr));
  ASSERT_TRUE(answers(owner->next(), 1));
  owner->send(request(2, "voice.start", {{"source_window", "main"}}));
  // Started, then spoken into until the audio reached the server; stop commits the turn.
  std::string session;
  auto before_stop = owner->until(
      [&](const Value& v) {
        if (answers(v, 2)) session = v["result"]["voiceSessionId"].get<std::string>();
        return false;
      },
      [&] { return !session.empty() && released && volcano->frames().size() >= 6; });
  ASSERT_FALSE(session.empty()) << ::testing::PrintToString(owner->lines);
  owner->send(request(3, "voice.stop", {{"source_window", "main"}, {"should_type", false}}));
  auto after_stop = owner->until([](const Value& v) { return answers(v, 3); });
  ASSERT_TRUE(answers(after_stop.back(), 3)) << ::testing::PrintToString(owner->lines);
  EXPECT_EQ(after_stop.back()["result"],
            Value::parse(R"({"committedToTarget":false,"committed_to_target":false,"text":"open the build log"})"));

  std::vector<std::string> methods;
  for (const auto& v : before_stop) methods.push_back(method_of(v));
  for (const auto& v : after_stop) methods.push_back(method_of(v));
  auto at = [&](const std::string& m) { return std::find(methods.begin(), methods.end(), m) - methods.begin(); };
  ASSERT_LT(at("voice.started"), static_cast<long>(methods.size())) << ::testing::PrintToString(owner->lines);
  EXPECT_LT(at("voice.started"), at("voice.asr_final"));
  EXPECT_LT(at("voice.level"), at("voice.asr_final"));
  EXPECT_LT(at("voice.turn_state_changed"), static_cast<long>(methods.size()));
  for (const auto& v : before_stop) {
    if (method_of(v) == "voice.started") {
      EXPECT_TRUE(v["params"]["surface_generation"].is_string());
      EXPECT_EQ(v["jsonrpc"], "2.0");
    }
  }
  // The other client heard nothing of it; a request of its own is answered as the first line.
  other->send(request(1, "voice.Init", nullptr));
  auto heard = other->until([](const Value& v) { return answers(v, 1); });
  for (const auto& v : heard) EXPECT_TRUE(answers(v, 1) || method_of(v) == "voice.engine_status") << v.dump();
}

TEST_F(JsonRpcSocketTest, ClosingMidDictationCancelsTheSession) {
  auto ws = peer();
  ws->connect(server->port(), token);
  ASSERT_EQ(ws->next(), Value({{"connected", true}}));
  ws->send(request(1, "voice.start", {{"source_window", "main"}}));
  (void)ws->until([](const Value& v) { return answers(v, 1); });
  ASSERT_FALSE(slot_empty());
  ws->command({{"op", "close"}});
  (void)ws->until([](const Value& v) { return v.contains("closed"); });
  EXPECT_TRUE(drive_until([&] { return slot_empty(); }, false));
  EXPECT_TRUE(drive_until([&] { return transport::event_bus(app)->ws_clients().empty(); }, false));
}

// A client that sends "voice.stop" and closes at once (a script's last word) has its stop
// run to its end with the text: the close leaves the stopping session to the stop, and
// cancels nothing. The stop and the close's look at the session both wait for the
// session's lock here, the stop first; before, the close cancelled the turn the stop was
// committing and the text was lost.
TEST_F(JsonRpcSocketTest, ClosingRightAfterAStopLetsTheStopFinishWithTheText) {
  base::log::testing::CaptureSink log;
  auto ws = peer();
  ws->connect(server->port(), token);
  ASSERT_EQ(ws->next(), Value({{"connected", true}}));
  ws->send(request(1, "voice.start", {{"source_window", "main"}}));
  bool started = false;
  (void)ws->until(
      [&](const Value& v) {
        started = started || answers(v, 1);
        return false;
      },
      [&] { return started && released && volcano->frames().size() >= 6; });
  ASSERT_TRUE(started) << ::testing::PrintToString(ws->lines);
  {
    auto held = voice_input::manager_slot(app).mutex.blocking_lock();
    ws->send(request(2, "voice.stop", {{"source_window", "main"}, {"should_type", false}}));
    ASSERT_TRUE(drive_until([&] { return log.contains("[VoiceRoute] voice.stop source_window=main"); }, false));
    ws->command({{"op", "close"}});
    (void)ws->until([](const Value& v) { return v.contains("closed"); });
  }
  const auto settled = [&](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < give_up) drive();
    return done();
  };
  ASSERT_TRUE(settled([&] { return log.contains("[VoiceRoute] voice.stop done") || log.contains("closed mid-dictation"); }));
  EXPECT_TRUE(log.contains("[VoiceRoute] voice.stop done source_window=main committed_to_target=false text_len=18"));
  EXPECT_FALSE(log.contains("closed mid-dictation"));
  EXPECT_TRUE(settled([&] { return slot_empty(); }));
}

// A client that closes while its "voice.start" is still on its way (here waiting on the
// engine's status) has had its leaving's cancel before the start would install: the start
// is cancelled before it records, and leaves the slot free.
TEST_F(JsonRpcSocketTest, ClosingWhileTheStartWaitsCancelsItBeforeItRecords) {
  base::log::testing::CaptureSink log;
  auto ws = peer();
  ws->connect(server->port(), token);
  ASSERT_EQ(ws->next(), Value({{"connected", true}}));
  {
    auto held = voice_input::engine_status_state(app).mutex.blocking_lock();
    ws->send(request(1, "voice.start", {{"source_window", "main"}}));
    ASSERT_TRUE(drive_until([&] { return log.contains("[VoiceRoute] voice.start"); }, false));
    ws->command({{"op", "close"}});
    (void)ws->until([](const Value& v) { return v.contains("closed"); });
    ASSERT_TRUE(drive_until([&] { return log.contains("disconnected"); }, false));
  }
  ASSERT_TRUE(drive_until([&] {
    return log.contains("Start cancelled: its client has gone") || log.contains("[VoiceInput] Recording started");
  }));
  EXPECT_FALSE(log.contains("[VoiceInput] Recording started"));
  EXPECT_TRUE(slot_empty());
}

// What this process holds, in KiB (its resident memory; under a sanitizer the bytes in use).
long held_kib() { return base::testing::held_memory_kib(); }

// Clients that read slower than their messages come, beside clients that read: what a
// slow one can make us hold is bounded, and the others are served meanwhile.
class JsonRpcClientBoundsTest : public testing::LocalApiTest {
 protected:
  std::unique_ptr<Peer> connect(Value options = Value::object()) {
    auto ws = std::make_unique<Peer>(std::function<void()>{});
    options["op"] = "connect";
    options["url"] = "ws://127.0.0.1:" + std::to_string(server->port()) + "/jsonrpc";
    options["headers"] = {{"Authorization", "Bearer " + token}};
    ws->command(options);
    EXPECT_EQ(ws->next(), Value({{"connected", true}}));
    return ws;
  }
  std::size_t clients() { return transport::event_bus(handle())->ws_clients().size(); }
  // Another client's call and an HTTP call are answered.
  void others_are_served() {
    auto other = connect();
    other->send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.info"}});
    auto answered = other->until([](const Value& v) { return answers(v, 1); });
    ASSERT_FALSE(answered.empty());
    EXPECT_TRUE(answered.back().contains("result")) << answered.back().dump();
    EXPECT_EQ(post("/rpc/system/info").status, 200);
  }
};

TEST_F(JsonRpcClientBoundsTest, AClientReadingOneMessageASecondDuringALevelStreamHoldsLittle) {
  // A small receive buffer, so that the backlog stays on our side rather than in the kernel.
  auto slow = connect({{"rcvbuf", 8192}, {"read_every", 1.0}});
  ASSERT_TRUE(testing::eventually([&] { return clients() == 1; }));
  const long before = held_kib();
  for (int i = 0; i < 300'000; ++i) {
    ASSERT_TRUE(transport::broadcast_notification(handle(), "voice.level", {{"level", i}, {"peak", 0.5}}));
  }
  const long grown = held_kib() - before;
  std::cout << "Memory growth over 300000 level updates to a client reading one a second: " << grown << " KiB\n";
  EXPECT_LT(grown, 16 * 1024);
  // Levels only supersede each other: the slow client stays, and reads them in order.
  EXPECT_EQ(clients(), 1u);
  others_are_served();
  auto first = slow->next();
  EXPECT_EQ(method_of(first), "voice.level") << first.dump();
  auto second = slow->next();
  EXPECT_GT(second["params"]["level"].get<int>(), first["params"]["level"].get<int>());
}

TEST_F(JsonRpcClientBoundsTest, AClientSendingTenThousandCallsWithoutReadingIsClosedWithAReason) {
  base::log::testing::CaptureSink sink;
  auto flooder = connect({{"rcvbuf", 8192}, {"read", false}, {"close_details", true}});
  ASSERT_TRUE(testing::eventually([&] { return clients() == 1; }));
  const long before = held_kib();
  // Sends them all, reading nothing, then reads what it got.
  flooder->command({{"op", "flood"}, {"method", "system.info"}, {"count", 10'000}});
  ASSERT_TRUE(testing::eventually([&] { return sink.contains("reads too slowly"); }));
  others_are_served();
  auto lines = flooder->until([](const Value& v) { return v.contains("closed"); });
  const long grown = held_kib() - before;
  std::cout << "Memory growth over 10000 calls of a client that does not read: " << grown << " KiB\n";
  EXPECT_LT(grown, 16 * 1024);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            Value({{"closed", true}, {"code", 1008}, {"reason", "client too slow: outgoing queue full"}}));
  std::size_t answered = 0;
  for (const auto& v : lines) answered += v.contains("id") ? 1 : 0;
  EXPECT_LT(answered, 10'000u);
  EXPECT_TRUE(testing::eventually([&] { return clients() == 0; }));
}

}  // namespace
}  // namespace app_lib::local_api
