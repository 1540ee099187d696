// The loopback server over real HTTP: RPC answers, cross-origin and Host rules, the access
// token, body limit, the /api transport, the OpenAPI route, the bind series and the off
// switch.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/startup_service.h"
#include "base/log/testing/capture_sink.h"
#include "local_api_fixture.h"

namespace app_lib::local_api {
namespace {

using testing::LocalApiTest;

TEST_F(LocalApiTest, SystemInfoAnswersOnPostAndGetWithTheBoundBaseUrl) {
  for (const auto& r : {post("/rpc/system/info"), request("GET", "/rpc/system/info")}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    auto info = rpc_json(r);
    EXPECT_EQ(info["baseUrl"], server->info().base_url);
    EXPECT_EQ(info["name"], "Murmex Local API");
    EXPECT_EQ(base::json::write(info).find("\"name\""), 1u);
  }
  EXPECT_EQ(server->info().base_url, "http://127.0.0.1:" + std::to_string(server->port()));
}

TEST_F(LocalApiTest, RouterErrorsCarryTheirRecords) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string expected_body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/rpc/system/info", "", 405,
       R"({"json":{"code":"METHOD_NOT_ALLOWED","message":"Only GET and POST are allowed for RPC","status":405,"defined":false}})"},
      {"GET", "/rpc", "", 404, R"({"json":{"code":"NOT_FOUND","message":"Unknown path: /rpc","status":404,"defined":false}})"},
      {"GET", "/rpc/", "", 404, R"({"json":{"code":"NOT_FOUND","message":"Unknown path: /rpc/","status":404,"defined":false}})"},
      {"GET", "/", "", 404, R"({"json":{"code":"NOT_FOUND","message":"Unknown path: /","status":404,"defined":false}})"},
      {"GET", "/rpc/system/nothing", "", 404,
       R"({"json":{"code":"NOT_FOUND","message":"Procedure not found: system.nothing","status":404,"defined":false}})"},
      {"POST", "/api/nope", "", 404,
       R"({"code":"NOT_FOUND","message":"No route matches: POST /nope","status":404,"defined":false})"},
      {"GET", "/api/localAgent/listSessions", "", 404,
       R"({"code":"NOT_FOUND","message":"No route matches: GET /localAgent/listSessions","status":404,"defined":false})"},
      {"POST", "/api/appSettings/getLocale", "", 404,
       R"({"code":"NOT_FOUND","message":"No route matches: POST /appSettings/getLocale","status":404,"defined":false})"},
      // Reaches the transport, which answers the bare output.
      {"POST", "/api/localAgent/listSessions", "", 200, "[]"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.expected_body) << c.method << " " << c.target;
  }
  auto bad = post("/rpc/system/info", R"({"json":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(rpc_json(bad)["message"].get<std::string>().rfind("Bad request: ", 0), 0u) << bad.body;
}

TEST_F(LocalApiTest, BodyOverTheLimitIsRefusedAndTheServerGoesOn) {
  auto r = post("/rpc/system/info", std::string(kBodyLimit + 1, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(rpc_json(r)["message"].get<std::string>().rfind("Failed to read body: ", 0), 0u) << r.body;
  EXPECT_EQ(post("/rpc/system/info").status, 200);
}

TEST_F(LocalApiTest, CrossOriginRules) {
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  auto allowed = post("/rpc/system/info", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers.get("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(allowed.headers.get("vary"), vary);

  for (std::string origin : {"https://evil.example", "http://localhost", "http://localhost.evil.example:80"}) {
    for (std::string method : {"GET", "POST"}) {
      auto refused = request(method, "/rpc/system/info", "", {{"Origin", origin}});
      EXPECT_EQ(refused.status, 403) << origin << " " << method;
      EXPECT_EQ(refused.body, "") << origin;
      EXPECT_FALSE(refused.headers.contains("access-control-allow-origin"));
    }
  }

  // The opaque origin of a sandboxed page or a file: refused like any other, and logged
  // once for the client however often it comes.
  base::log::testing::CaptureSink logs;
  for (int i = 0; i < 3; ++i) {
    auto refused = post("/rpc/system/info", "", {{"Origin", "null"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.headers.contains("access-control-allow-origin"));
  }
  std::size_t logged = 0;
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("[LocalApi] refused origin \"null\" from ")) ++logged;
  }
  EXPECT_EQ(logged, 1u);

  auto preflight = request("OPTIONS", "/rpc/system/info", "",
                           {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
  // Every pre-flight names the allowed methods and headers, also one without an Origin.
  auto bare = request("OPTIONS", "/rpc/system/info", "", {{"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(bare.status, 200);
  EXPECT_FALSE(bare.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(bare.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(bare.headers.get("access-control-allow-headers"), "content-type,accept,last-event-id,authorization");
  EXPECT_EQ(bare.headers.get("vary"), vary);

  auto own = request("OPTIONS", "/rpc/system/info", "", {{"Origin", "murmex://localhost"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.get("access-control-allow-origin"), "murmex://localhost");
  EXPECT_EQ(own.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(own.headers.get("access-control-allow-headers"), "content-type,accept,last-event-id,authorization");
}

TEST_F(LocalApiTest, ForeignHostHeaderIsRefused) {
  for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(server->port()), "127.0.0.1", "127.0.0.1:1",
                           "localhost.evil.example:" + std::to_string(server->port())}) {
    auto r = post("/rpc/system/info", "", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "") << host;
  }
  for (const std::string name : {"localhost", "LOCALHOST", "LocalHost"}) {
    EXPECT_EQ(post("/rpc/system/info", "", {{"Host", name + ":" + std::to_string(server->port())}}).status, 200)
        << name;
  }
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(LocalApiTest, EveryRouteButTheDocumentAndThePreflightNeedsTheToken) {
  std::string other_token = token;
  other_token.back() = other_token.back() == '0' ? '1' : '0';
  const std::string rpc_refusal =
      R"({"json":{"code":"UNAUTHORIZED","message":"Access token required: send Authorization: Bearer <token> to the )"
      R"(url in local-api.json, with the token from it","status":401,"defined":false}})";
  const std::string bare_refusal = base::json::write(base::json::parse(rpc_refusal).value()["json"]);
  struct Target {
    std::string method, target, body;
    const std::string& refusal;
  };
  const std::vector<Target> targets = {
      {"POST", "/rpc/appSettings/setLocale", R"({"json":{"locale":"zh"}})", rpc_refusal},
      {"GET", "/rpc/appSettings/getLocale", "", rpc_refusal},
      {"POST", "/rpc/system/info?access_token=" + token, "", rpc_refusal},  // the query serves the stream only
      {"GET", "/", "", rpc_refusal},
      {"POST", "/api/localAgent/listSessions", "", bare_refusal},
      {"POST", "/api/nope", "", bare_refusal},
      {"GET", "/events/local-agent", "", bare_refusal},
      {"GET", "/events/local-agent?access_token=" + other_token, "", bare_refusal},
      {"GET", "/jsonrpc", "", bare_refusal},
      {"GET", "/jsonrpc?access_token=" + token, "", bare_refusal},  // the socket takes the header only
  };
  const std::vector<std::optional<std::string>> credentials = {
      std::nullopt, "Bearer " + other_token, "Bearer " + token.substr(1), "Bearer " + token + "0",
      "Basic " + token, token, "Bearer", "Bearer  ", "Bearer " + upper(token)};
  for (const auto& t : targets) {
    for (const auto& credential : credentials) {
      SCOPED_TRACE(t.method + " " + t.target + " with " + credential.value_or("no Authorization"));
      std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
      if (credential) headers.emplace_back("Authorization", *credential);
      auto r = unauthorised_request(t.method, t.target, t.body, headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, t.refusal);
      EXPECT_EQ(r.headers.get("www-authenticate"), "Bearer");
    }
  }
  // Nothing ran: the refused setter wrote no settings file.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));
  EXPECT_EQ(rpc_json(request("GET", "/rpc/appSettings/getLocale")), "en");

  // The scheme is case-insensitive; our own page gets its origin back on a refusal too.
  EXPECT_EQ(unauthorised_request("POST", "/rpc/system/info", "", {{"Authorization", "bearer " + token}}).status, 200);
  auto page = unauthorised_request("POST", "/rpc/system/info", "", {{"Origin", "murmex://localhost"}});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.headers.get("access-control-allow-origin"), "murmex://localhost");

  // Open without a token: the document and the pre-flight.
  EXPECT_EQ(unauthorised_request("GET", "/openapi.json").status, 200);
  auto preflight = unauthorised_request("OPTIONS", "/rpc/appSettings/setLocale", "", {{"Origin", "murmex://localhost"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");

  // The event stream takes the token in its query; past the check a POST is refused as
  // the wrong method (the stream itself has tests of its own).
  auto stream = unauthorised_request("POST", "/events/local-agent?x=1&access_token=" + token);
  EXPECT_EQ(stream.status, 405) << stream.body;
  EXPECT_EQ(request("POST", "/events/local-agent").status, 405);

  // A refused request's body is never read, and the server goes on.
  auto big = unauthorised_request("POST", "/rpc/system/info", std::string(kBodyLimit, ' '));
  EXPECT_EQ(big.status, 401);
  EXPECT_EQ(post("/rpc/system/info").status, 200);
}

TEST_F(LocalApiTest, ChangingProcedureByGetIsRefusedAndChangesNothing) {
  auto r = request("GET", "/rpc/appSettings/setLocale?data=%7B%22json%22%3A%7B%22locale%22%3A%22zh%22%7D%7D");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(rpc_json(r)["code"], "METHOD_NOT_ALLOWED");
  EXPECT_EQ(rpc_json(request("GET", "/rpc/appSettings/getLocale")), "en");

  auto changed = post("/rpc/appSettings.setLocale", R"({"json":{"locale":"zh-CN"}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(rpc_json(changed), "zh");
  EXPECT_EQ(rpc_json(request("GET", "/rpc/appSettings/getLocale")), "zh");
}

TEST_F(LocalApiTest, GetReadsTheLastDataParameter) {
  auto r = request("GET", "/rpc/system/info?data=%7B%22json%22%3A5%7D&data=");
  EXPECT_EQ(r.status, 200) << r.body;  // the last one, empty, means null
  auto bad = request("GET", "/rpc/system/info?data=%7Bnope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(rpc_json(bad)["message"].get<std::string>().rfind("Invalid request body: ", 0), 0u);
}

TEST_F(LocalApiTest, OpenApiDocumentIsServedByteIdentical) {
  auto first = request("GET", "/openapi.json");
  auto second = request("GET", "/openapi.json");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("content-type"), "application/json");
  EXPECT_EQ(first.body, second.body);
  auto doc = base::json::parse(first.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["servers"][0]["url"], server->info().base_url + "/api");
  EXPECT_EQ((*doc)["paths"].size(), 21u);
  // The document names the token's file, never the token.
  EXPECT_EQ(first.body.find(token), std::string::npos);
}

// A raw connection to the server: exact bytes out, everything the server sends back
// until it closes or a generous bound passes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    const timeval bound{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads one head without a body (an interim answer), up to its blank line.
  std::string read_head() {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos && read_more(in)) {
    }
    return in;
  }
  // Reads until `count` answers have fully arrived (each by its Content-Length); true
  // when the server then closed the connection, false when it kept it open.
  std::pair<std::string, bool> read_answers(std::size_t count) {
    std::string in;
    while (complete_answers(in) < count) {
      if (!read_more(in)) return {in, true};
    }
    // A closing server sends its end right after the last answer.
    const timeval brief{0, 300 * 1000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    const std::size_t before = in.size();
    const bool closed = !read_more(in) && errno != EAGAIN && errno != EWOULDBLOCK;
    EXPECT_EQ(in.size(), before) << "bytes after the last answer";
    return {in, closed};
  }

 private:
  bool read_more(std::string& in) {
    char chunk[4096];
    errno = 0;
    const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  static std::size_t complete_answers(std::string_view in) {
    std::size_t count = 0;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      const auto length = in.find("Content-Length: ");
      if (end == std::string_view::npos || length == std::string_view::npos || length > end) return count;
      const std::size_t body = std::stoul(std::string(in.substr(length + 16, end - length - 16)));
      if (in.size() < end + 4 + body) return count;
      in.remove_prefix(end + 4 + body);
      ++count;
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

TEST_F(LocalApiTest, KeepAliveAnswersInOrderWithTheFieldsInTheirOrder) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string info = "POST /rpc/system/info HTTP/1.1\r\n" + host + auth + "\r\n";
  const std::string info_body = R"({"json":{"name":"Murmex Local API","version":"0.1.0","baseUrl":")" +
                                server->info().base_url +
                                R"(","rpcPrefix":"/rpc","openapiPrefix":"/api","openapiDocumentPath":"/openapi.json",)"
                                R"("localAgentEventsPath":"/events/local-agent"}})";
  const std::string info_answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: " +
                                  std::string("origin, access-control-request-method, access-control-request-headers") +
                                  "\r\nContent-Length: " + std::to_string(info_body.size()) + "\r\n\r\n" + info_body;
  const std::string not_found_body =
      R"({"json":{"code":"NOT_FOUND","message":"Procedure not found: nope","status":404,"defined":false}})";
  {
    // Three requests in one write, the last with a body: answered in order, and the
    // connection stays open for more; then one that arrives in pieces.
    RawConnection c(server->port());
    c.send(info + "GET /rpc/nope HTTP/1.1\r\n" + host + auth + "\r\n" + "POST /rpc/system/info HTTP/1.1\r\n" + host +
           auth + "Content-Length: 2\r\n\r\n{}");
    auto [answers, closed] = c.read_answers(3);
    EXPECT_FALSE(closed);
    EXPECT_EQ(answers.substr(0, info_answer.size()), info_answer);
    const std::string second = answers.substr(info_answer.size(), answers.size() - 2 * info_answer.size());
    EXPECT_EQ(second.substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_NE(second.find("\r\nContent-Length: " + std::to_string(not_found_body.size()) + "\r\n\r\n" + not_found_body),
              std::string::npos);
    EXPECT_EQ(answers.substr(answers.size() - info_answer.size()), info_answer);
    for (std::string_view piece : {std::string_view(info).substr(0, 10), std::string_view(info).substr(10, 40),
                                   std::string_view(info).substr(50)}) {
      c.send(piece);
    }
    EXPECT_EQ(c.read_answers(1), std::make_pair(info_answer, false));
  }
  struct Case {
    std::string request;
    std::string connection_field;  // in the answer, before Content-Length
    bool closes;
  };
  const std::vector<Case> cases = {
      {"POST /rpc/system/info HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n", "Connection: close\r\n", true},
      {"POST /rpc/system/info HTTP/1.0\r\n" + host + auth + "\r\n", "", true},
      {"POST /rpc/system/info HTTP/1.0\r\n" + host + auth + "Connection: keep-alive\r\n\r\n",
       "Connection: keep-alive\r\n", false},
      // A refusal closes whatever the request asked for.
      {"POST /rpc/system/info HTTP/1.1\r\n" + host + "\r\n", "Connection: close\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection raw(server->port());
    raw.send(c.request);
    auto [answer, closed] = raw.read_answers(1);
    EXPECT_EQ(closed, c.closes);
    const auto length = answer.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << answer;
    const std::string before_length = answer.substr(0, length);
    EXPECT_EQ(before_length.substr(before_length.size() - c.connection_field.size()), c.connection_field);
    EXPECT_EQ(before_length.find("Connection: ") != std::string::npos, !c.connection_field.empty());
  }
}

TEST_F(LocalApiTest, ExpectContinueGetsTheInterimAnswerOrTheFinalOneAtOnce) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  {
    // The client sends the body only after the interim answer, as curl does for large ones.
    RawConnection c(server->port());
    c.send("POST /rpc/system/info HTTP/1.1\r\n" + host + auth + "Expect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(c.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("{}");
    auto [answer, closed] = c.read_answers(1);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_FALSE(closed);
  }
  // A request refused anyway gets its final status without the interim one.
  const std::string expect = "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  const std::pair<std::string, std::string> refused[] = {
      {"POST /rpc/system/info HTTP/1.1\r\n" + host + "Authorization: Bearer wrong\r\n" + expect,
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"POST /rpc/system/info HTTP/1.1\r\nHost: example.com\r\n" + auth + expect, "HTTP/1.1 403 Forbidden\r\n"},
      {"POST /rpc/system/info HTTP/1.1\r\n" + host + auth + "Expect: 100-continue\r\nContent-Length: " +
           std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& [request, status] : refused) {
    SCOPED_TRACE(status);
    RawConnection c(server->port());
    c.send(request);
    auto [answer, closed] = c.read_answers(1);
    EXPECT_EQ(answer.substr(0, status.size()), status) << answer;
    EXPECT_TRUE(closed);
  }
}

// Listeners on 127.0.0.1 held for the test. They bind as the server does (SO_REUSEADDR), so
// a port whose only sockets are other tests' closed connections (TIME_WAIT) is taken here
// too, and a port either side cannot bind is held by someone else for both.
struct Blockers {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  void take(std::uint16_t port) {
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) a.listen(16, ec);
    held.push_back(std::move(a));  // a port we could not take is taken by someone else
  }
};

class BindTest : public app_lib::testing::AppTest {};

TEST_F(BindTest, TakenPortsAreSkippedWithOneWarningEach) {
  const std::uint16_t base_port = testing::free_port();
  Blockers blockers;
  for (int i = 0; i < 5; ++i) blockers.take(static_cast<std::uint16_t>(base_port + i));
  base::log::testing::CaptureSink sink;
  auto started = start_server(handle(), base_port);
  ASSERT_TRUE(started) << started.error();
  const auto port = (*started)->port();
  EXPECT_GE(port, base_port + 5);
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    if (line.level == base::log::Level::warn) warnings.push_back(line.message);
  }
  ASSERT_GE(warnings.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(warnings[static_cast<std::size_t>(i)].rfind("[LocalApi] bind failed addr=127.0.0.1:" +
                                                          std::to_string(base_port + i) + ": ", 0),
              0u)
        << warnings[static_cast<std::size_t>(i)];
  }
  EXPECT_TRUE(sink.contains("[LocalApi] loopback API listening base_url=http://127.0.0.1:" + std::to_string(port)));
  (*started)->stop();
}

// Another process holds the configured port: the endpoint file names the port this run
// bound and its token, and a client that reads it reaches this run.
TEST_F(BindTest, TheEndpointFileNamesThePortBoundWhenTheConfiguredOneIsHeld) {
  const std::uint16_t held_port = testing::free_port();
  Blockers blockers;
  blockers.take(held_port);
  auto started = start_server(handle(), held_port);
  ASSERT_TRUE(started) << started.error();
  const auto dir = home.config_dir();
  auto endpoint = read_endpoint_file(dir);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_NE((*started)->port(), held_port);
  EXPECT_EQ(endpoint->url, "http://127.0.0.1:" + std::to_string((*started)->port()));
  EXPECT_EQ(endpoint->url, (*started)->info().base_url);
  auto token = read_access_token_file(dir);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(endpoint->token, *token);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kEndpointFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  base::http::Client client;
  base::http::Request r{.method = "POST", .url = endpoint->url + "/rpc/system/info"};
  r.headers.add("Authorization", "Bearer " + endpoint->token);
  auto answer = client.send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  (*started)->stop();
}

TEST_F(BindTest, SeriesEndsAtTheTopPortAndFallsBackToAnEphemeralPort) {
  Blockers blockers;
  for (std::uint32_t p = 65530; p <= 65535; ++p) blockers.take(static_cast<std::uint16_t>(p));
  base::log::testing::CaptureSink sink;
  auto started = start_server(handle(), 65530);
  ASSERT_TRUE(started) << started.error();
  std::size_t warnings = 0;
  for (const auto& line : sink.lines()) warnings += line.level == base::log::Level::warn ? 1 : 0;
  EXPECT_EQ(warnings, 6u);
  EXPECT_LT((*started)->port(), 65530);
  EXPECT_EQ((*started)->info().base_url, "http://127.0.0.1:" + std::to_string((*started)->port()));
  (*started)->stop();
}

class ConnectionBoundsTest : public app_lib::testing::AppTest {};

// Past the bound of one peer, or of all connections, a connection is answered 503 and
// closed; those admitted are served, and one that closes makes room.
TEST_F(ConnectionBoundsTest, ConnectionsPastAPeersOrTheWholeBoundAreRefusedUntilOneCloses) {
  base::log::testing::CaptureSink sink;
  for (const ConnectionLimits limits : {ConnectionLimits{.per_peer = 3, .total = 10},
                                        ConnectionLimits{.per_peer = 10, .total = 3}}) {
    SCOPED_TRACE(limits.per_peer);
    auto started = start_server(handle(), testing::free_port(), limits);
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)->port();
    auto token = read_access_token_file(home.config_dir());
    ASSERT_TRUE(token) << token.error();
    const std::string info = "POST /rpc/system/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + *token + "\r\n\r\n";
    // Connections are admitted in the order they were made: the first three hold the slots.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(port));
    {
      RawConnection refused(port);
      auto [answer, closed] = refused.read_answers(1);
      EXPECT_EQ(answer, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(closed);
    }
    held[0]->send(info);
    EXPECT_EQ(held[0]->read_answers(1).first.substr(0, 15), "HTTP/1.1 200 OK");
    held.pop_back();
    // Once the server has seen it go, its slot takes the next one.
    EXPECT_TRUE(testing::eventually([&] {
      try {
        RawConnection next(port);
        next.send(info);
        return next.read_answers(1).first.substr(0, 15) == "HTTP/1.1 200 OK";
      } catch (const boost::system::system_error&) {
        return false;  // refused and reset before the request went out
      }
    }));
    (*started)->stop();
  }
  // One line each time the refusals begin, not one per refusal.
  std::size_t warnings = 0;
  for (const auto& line : sink.lines()) warnings += line.message.find("refusing connections") != std::string::npos;
  EXPECT_EQ(warnings, 2u);
}

TEST(LocalApiSwitch, DisabledValuesAndPortParsing) {
  for (std::string_view on : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(is_disabled_value(on)) << on;
  for (std::string_view off : {"True", "on", "", "0", " 1"}) EXPECT_FALSE(is_disabled_value(off)) << off;
  EXPECT_FALSE(is_disabled_value(std::nullopt));

  EXPECT_EQ(parse_port("+18000"), 18000);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (std::string_view bad : {"-1", " 18000", "70000", "0", "", "+", "18000 ", "0x50", "99999999999"}) {
    EXPECT_EQ(parse_port(bad), kDefaultPort) << bad;
  }
  EXPECT_EQ(parse_port(std::nullopt), kDefaultPort);
}

TEST(LocalApiSwitch, OriginAndHostPredicates) {
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:3000"));
  EXPECT_TRUE(origin_allowed("https://localhost:1/x"));
  EXPECT_TRUE(origin_allowed("http://murmex.localhost"));
  EXPECT_FALSE(origin_allowed("http://localhost"));
  EXPECT_FALSE(origin_allowed("null"));
  EXPECT_FALSE(origin_allowed("http://localhost:1\x7f"));
  EXPECT_TRUE(host_allowed("127.0.0.1:80", 80));
  EXPECT_FALSE(host_allowed(":80", 80));
  EXPECT_FALSE(host_allowed("127.0.0.1:8080", 80));
  EXPECT_TRUE(host_allowed("LocalHost:80", 80));
  EXPECT_FALSE(host_allowed("LOCALHOST.evil:80", 80));
}

}  // namespace
}  // namespace app_lib::local_api

namespace app_lib::local_api {
namespace {

// The set-up step through the module registration, with the environment switches.
class SpawnTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}  // each test starts the application itself
  void TearDown() override {
    ::unsetenv(std::string(kPortVar).c_str());
    ::unsetenv(std::string(kDisabledVar).c_str());
  }
  void start_with_module() {
    AppOptions options;
    register_local_api_module(options);
    start(std::move(options));
  }
  // The local_api start-up entry once it left pending (bounded wait for the start task).
  std::optional<startup_service::StartupServiceSnapshot> settled_entry() {
    auto& registry = handle().state<startup_service::StartupServiceRegistry>();
    for (int i = 0; i < 2000; ++i) {
      auto entry = registry.get(kStartupServiceId);
      if (entry && entry->status != startup_service::StartupServiceStatus::pending) return entry;
      std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return registry.get(kStartupServiceId);
  }
};

TEST_F(SpawnTest, StartsOnTheConfiguredPortAndReportsReady) {
  const std::uint16_t port = testing::free_port();
  ::setenv(std::string(kPortVar).c_str(), ("+" + std::to_string(port)).c_str(), 1);
  start_with_module();
  auto entry = settled_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, startup_service::StartupServiceStatus::ready);
  EXPECT_EQ(entry->message, "http://127.0.0.1:" + std::to_string(port));
  auto token = read_access_token_file(home.config_dir());
  ASSERT_TRUE(token) << token.error();
  base::http::Client client;
  base::http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/rpc/system/info";
  r.headers.add("Authorization", "Bearer " + *token);
  auto response = client.send(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

TEST_F(SpawnTest, OffSwitchLeavesTheServerDown) {
  ::setenv(std::string(kDisabledVar).c_str(), "yes", 1);
  base::log::testing::CaptureSink sink;
  start_with_module();
  EXPECT_TRUE(sink.contains("[LocalApi] loopback API disabled by MURMEX_LOCAL_API_DISABLED"));
  EXPECT_FALSE(handle().state<startup_service::StartupServiceRegistry>().get(kStartupServiceId));
}

}  // namespace
}  // namespace app_lib::local_api
