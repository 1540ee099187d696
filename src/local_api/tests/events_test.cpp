// GET /events/local-agent through a real loopback socket: the answer's headers, the same
// events in the same order for two clients, "lagged" with the count for a client that
// took nothing, and the keep-alive after 15 s of silence on the runtime's clock.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "app_lib/local_agent/events.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One event stream read as a client does: the chunked body decoded as it comes.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& token, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    timeval limit{.tv_sec = 20, .tv_usec = 0};  // a stream that stops talking fails the test, not hangs it
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.connect({asio::ip::address_v4::loopback(), port});
    const std::string request = "GET /events/local-agent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
  }

  // The answer's status line and headers.
  std::string head() {
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) break;
    }
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return raw_;
    std::string out = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    return out;
  }
  // Reads until the decoded body holds `needle`; false when the stream ended first.
  bool read_until(std::string_view needle) {
    for (;;) {
      decode();
      if (body_.find(needle) != std::string::npos) return true;
      if (!fill()) return false;
    }
  }
  // Reads at least one more piece off the socket (for a client that takes a little only).
  void read_some() { (void)fill(); }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  bool fill() {
    char buffer[4096];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) return false;
    raw_.append(buffer, n);
    return true;
  }
  // Moves whole chunks and the started part of the current one from raw_ to body_.
  void decode() {
    for (;;) {
      if (pending_ == 0) {
        const auto line = raw_.find("\r\n");
        if (line == std::string::npos) return;
        if (line == 0) {  // the CRLF closing the previous chunk
          raw_.erase(0, 2);
          continue;
        }
        pending_ = std::stoul(raw_.substr(0, line), nullptr, 16);
        raw_.erase(0, line + 2);
        if (pending_ == 0) return;
      }
      const std::size_t n = std::min(pending_, raw_.size());
      if (n == 0) return;
      body_.append(raw_, 0, n);
      raw_.erase(0, n);
      pending_ -= n;
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string raw_;
  std::string body_;
  std::size_t pending_ = 0;
};

local_agent::LocalAgentLifecycleEvent started(std::string turn) {
  return local_agent::TurnStarted{.session_id = "las_1", .turn_id = std::move(turn)};
}

void publish(local_agent::LocalAgentLifecycleEvent event) { (void)local_agent::local_agent_events().send(std::move(event)); }

// The server on a runtime whose clock moves only when the test says so.
class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_server(app, testing::free_port());
    ASSERT_TRUE(started) << started.error();
    server = *started;
    auto read = read_access_token_file(home.config_dir());
    ASSERT_TRUE(read) << read.error();
    token = *read;
  }
  void TearDown() override {
    if (server) server->stop();
    rt.shutdown();
  }
  // Waits (bounded, real time) until something waits on the clock.
  void wait_for_timer(std::size_t at_least = 1) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (clock->pending() < at_least && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_GE(clock->pending(), at_least);
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  app_lib::testing::TempHome home;
  AppHandle app{AppParts{.paths = home.paths(),
                         .paths_error = {},
                         .windows = std::make_shared<PlatformWindowHost>(std::make_shared<platform::fake::FakeWindows>()),
                         .runtime = &rt,
                         .main_thread = nullptr}};
  std::shared_ptr<LocalApiServer> server;
  std::string token;
};

TEST_F(EventStreamTest, TwoClientsGetTheSameEventsInOrderOneLineEach) {
  StreamClient a(server->port(), token);
  StreamClient b(server->port(), token);
  const std::string head = a.head();
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  (void)b.head();  // both receivers exist once the headers are out

  publish(started("lat_1"));
  publish(local_agent::TextDelta{.session_id = "las_1", .turn_id = "lat_1", .delta = "two\nlines"});
  publish(local_agent::ToolActivity{.session_id = "las_1",
                                    .turn_id = "lat_1",
                                    .tool = local_agent::LocalAgentToolKind::FlashNote,
                                    .status = local_agent::LocalAgentToolActivityStatus::Completed});
  publish(local_agent::TurnFailed{.session_id = std::nullopt, .turn_id = "lat_1", .message = "model gone"});
  const std::string expected =
      "event: turnStarted\ndata: {\"kind\":\"turnStarted\",\"session_id\":\"las_1\",\"turn_id\":\"lat_1\"}\n\n"
      "event: delta\ndata: {\"kind\":\"delta\",\"session_id\":\"las_1\",\"turn_id\":\"lat_1\",\"delta\":\"two\\nlines\"}\n\n"
      "event: toolActivity\ndata: {\"kind\":\"toolActivity\",\"session_id\":\"las_1\",\"turn_id\":\"lat_1\","
      "\"tool\":\"flashNote\",\"status\":\"completed\"}\n\n"
      "event: failed\ndata: {\"kind\":\"failed\",\"session_id\":null,\"turn_id\":\"lat_1\",\"message\":\"model gone\"}\n\n";
  ASSERT_TRUE(a.read_until("model gone\"}\n\n"));
  ASSERT_TRUE(b.read_until("model gone\"}\n\n"));
  EXPECT_EQ(a.body(), expected);
  EXPECT_EQ(b.body(), expected);
}

TEST_F(EventStreamTest, AClientThatTakesNothingGetsLaggedThenTheKeptEvents) {
  // A small receive window: the stream's first large event fills the path and holds the
  // server's writer, so the next 300 events wait in the channel alone.
  StreamClient slow(server->port(), token, 4096);
  (void)slow.head();
  publish(local_agent::TextDelta{.session_id = "las_1", .turn_id = "plug", .delta = std::string(4 << 20, 'x')});
  ASSERT_TRUE(slow.read_until("event: delta"));  // the writer took the plug and is stuck in it
  for (int i = 0; i < 300; ++i) publish(started("t" + std::to_string(i)));

  ASSERT_TRUE(slow.read_until("\"turn_id\":\"t299\"}\n\n"));
  const std::string& body = slow.body();
  const auto lagged = body.find("event: lagged\ndata: 44\n\n");
  ASSERT_NE(lagged, std::string::npos);
  EXPECT_EQ(body.find("\"t43\""), std::string::npos);
  std::size_t at = lagged;
  for (int i = 44; i < 300; ++i) {
    const auto next = body.find("\"turn_id\":\"t" + std::to_string(i) + "\"}", at);
    ASSERT_NE(next, std::string::npos) << "t" << i;
    at = next;
  }
}

TEST_F(EventStreamTest, KeepAliveAfterFifteenSilentSeconds) {
  StreamClient client(server->port(), token);
  (void)client.head();
  wait_for_timer();
  clock->advance(15s - 1ms);
  publish(started("lat_9"));  // comes first: the keep-alive was not due
  ASSERT_TRUE(client.read_until("lat_9\"}\n\n"));
  EXPECT_EQ(client.body().rfind("event: turnStarted", 0), 0u) << client.body();

  wait_for_timer();  // the 15 s start again after the event
  clock->advance(15s - 1ms);
  publish(started("lat_10"));
  ASSERT_TRUE(client.read_until("lat_10\"}\n\n"));
  wait_for_timer();
  clock->advance(15s);
  ASSERT_TRUE(client.read_until("\n\n:\n\n"));
  EXPECT_EQ(client.body().substr(client.body().size() - 3), ":\n\n");
}

}  // namespace
}  // namespace app_lib::local_api
