#include "base/http/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"

namespace {

using namespace std::chrono_literals;
using base::http::Client;
using base::http::ClientOptions;
using base::http::ErrorKind;
using base::http::Headers;
using base::http::Request;
using base::http::testing::Reply;
using base::http::testing::ScriptedServer;

std::unique_ptr<ScriptedServer> start_server(std::optional<base::http::testing::ServerTls> tls = std::nullopt) {
  auto server = ScriptedServer::start(std::move(tls));
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

std::string as_text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    ASSERT_NE(server_, nullptr);
  }

  Request request(std::string path, std::string method = "GET") const {
    Request r;
    r.method = std::move(method);
    r.url = server_->url(path);
    r.total_timeout = 20s;  // a backstop only; no case here should come near it
    return r;
  }

  std::unique_ptr<ScriptedServer> server_;
  Client client_;
};

TEST_F(HttpClient, SendsRequestLineHeadersAndBodyAsGiven) {
  server_->add_reply(Reply::response(200, "done", {{"X-Reply", "1"}}));
  auto r = request("/v1/chat?stream=false", "POST");
  r.headers.add("Content-Type", "application/json");
  r.headers.add("X-Tag", "a");
  r.headers.add("X-Tag", "b");
  r.headers.add("X-Empty", "");
  const std::string body("{\"a\":1}\0\r\n\xff", 11);
  r.body = body;

  auto response = client_.send(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->headers.get("x-reply"), "1");

  const auto sent = server_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/chat?stream=false");
  EXPECT_EQ(sent[0].version, "HTTP/1.1");
  EXPECT_EQ(sent[0].headers.get_all("x-tag"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(sent[0].headers.get("x-empty"), "");
  EXPECT_EQ(sent[0].headers.get_all("content-type"), (std::vector<std::string_view>{"application/json"}));
  EXPECT_EQ(sent[0].headers.get("content-length"), "11");
  EXPECT_FALSE(sent[0].headers.contains("expect"));
  EXPECT_EQ(sent[0].body, body);
}

TEST_F(HttpClient, MethodsSendTheirBodiesAndNoInventedContentType) {
  struct Case {
    const char* method;
    std::string body;
    std::optional<std::string> content_length;
  };
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt},
      {"DELETE", "", std::nullopt},
      {"PUT", "raw", "3"},
      {"PATCH", "{}", "2"},
      {"POST", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server_->add_reply(Reply::response(204));
    auto r = request("/item/7", c.method);
    r.body = c.body;
    auto response = client_.send(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 204);
    const auto sent = server_->requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_FALSE(sent.headers.contains("content-type"));
    EXPECT_EQ(sent.headers.get("content-length"), c.content_length);
  }
}

TEST_F(HttpClient, ErrorStatusIsAResponseWithItsFullBody) {
  std::string body = "{\"error\":\"";
  body.append(200'000, 'x');
  body.append("\"}");
  server_->add_reply(Reply::response(503, body, {{"Retry-After", "7"}, {"Content-Type", "application/json"}}));
  auto response = client_.send(request("/v1/models"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, body);
  EXPECT_EQ(response->headers.get("RETRY-AFTER"), "7");
}

TEST_F(HttpClient, RedirectsAreReturnedUnlessFollowingIsAskedFor) {
  server_->add_reply(Reply::response(302, "moved", {{"Location", "/final"}}));
  auto plain = client_.send(request("/start"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("location"), "/final");

  server_->add_reply(Reply::response(302, "moved", {{"Location", "/final"}, {"X-Hop", "first"}}));
  server_->add_reply(Reply::response(200, "arrived", {{"X-Hop", "last"}}));
  auto r = request("/start");
  r.follow_redirects = true;
  auto followed = client_.send(r);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->headers.get_all("x-hop"), (std::vector<std::string_view>{"last"}));
  EXPECT_EQ(server_->requests().back().target, "/final");
}

TEST_F(HttpClient, StreamingDeliversChunksAsTheyArrive) {
  // The server holds back the second event until the client has seen the first,
  // so a client that buffered the body would never get it.
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  std::atomic<bool> server_waited_ok{false};
  server_->add_reply(Reply::head(200, {{"Content-Type", "text/event-stream"}})
                         .chunk("data: one\n\n")
                         .run([&] { server_waited_ok = first_seen_future.wait_for(10s) == std::future_status::ready; })
                         .chunk("data: two\n\n")
                         .end_chunks());
  int header_status = 0;
  std::vector<std::string> chunks;
  auto status = client_.send_streaming(
      request("/v1/stream"),
      [&](int s, const Headers& h) {
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(h.get("content-type"), "text/event-stream");
        header_status = s;
      },
      [&](std::span<const std::byte> chunk) {
        chunks.push_back(as_text(chunk));
        if (chunks.size() == 1) first_seen.set_value();
        return true;
      });
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(header_status, 200);
  EXPECT_TRUE(server_waited_ok);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "data: one\n\n");
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");
}

TEST_F(HttpClient, ReceiverStoppingEndsTheStreamAsCancelledAndTheClientStaysUsable) {
  server_->add_reply(Reply::head(200).chunk("data: one\n\n").stall());
  int calls = 0;
  auto status = client_.send_streaming(
      request("/v1/stream"), [](int, const Headers&) {},
      [&](std::span<const std::byte>) {
        ++calls;
        return false;
      });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(calls, 1);

  server_->add_reply(Reply::response(200, "again"));
  auto next = client_.send(request("/next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "again");
}

TEST_F(HttpClient, StopTokenCancelsAStalledTransfer) {
  // Stalls before and after the headers: both must end on the stop request alone.
  for (bool headers_first : {false, true}) {
    SCOPED_TRACE(headers_first ? "after headers" : "before headers");
    server_->add_reply(headers_first ? Reply::head(200).chunk("x").stall() : Reply().stall());
    const std::size_t before = server_->requests().size();
    std::stop_source stop;
    std::thread canceller([&] {
      EXPECT_TRUE(server_->wait_for_requests(before + 1, 10s));
      stop.request_stop();
    });
    auto r = request("/v1/stall");
    r.total_timeout = std::nullopt;
    r.cancel = stop.get_token();
    const auto started = std::chrono::steady_clock::now();
    auto response = client_.send(r);
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::cancelled);
    EXPECT_TRUE(response.error().message.starts_with("send request: cancelled")) << response.error().message;
    // Loose guard: without cancellation this call would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(HttpClient, TimeOutsEndStalledTransfers) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::chrono::milliseconds> total;
    std::optional<std::chrono::milliseconds> idle;
  };
  std::vector<Case> cases;
  cases.push_back({"total", Reply::head(200).chunk("x").stall(), 300ms, std::nullopt});
  cases.push_back({"idle", Reply::head(200).chunk("x").stall(), std::nullopt, 300ms});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->add_reply(std::move(c.reply));
    auto r = request("/slow?api_key=sk-secret");
    r.total_timeout = c.total;
    r.idle_timeout = c.idle;
    auto response = client_.send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::timeout);
    EXPECT_TRUE(response.error().message.starts_with("send request: Timeout was reached (127.0.0.1"))
        << response.error().message;
    EXPECT_EQ(response.error().message.find("sk-secret"), std::string::npos);
  }
}

TEST(HttpClientErrors, ConnectRefusedNamesTheHostOnly) {
  // A bound socket that never listens: connecting to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Client client;
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1?key=sk-secret";
  auto response = client.send(r);
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::connect);
  EXPECT_TRUE(response.error().message.starts_with("send request: Couldn't connect to server (127.0.0.1"))
      << response.error().message;
  EXPECT_EQ(response.error().message.find("sk-secret"), std::string::npos);
}

TEST_F(HttpClient, RefusesRequestsThatCouldSmuggleOrLeak) {
  struct Case {
    const char* name;
    Request request;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"header value with line break", request("/"), "send request: invalid header field"});
  cases.back().request.headers.add("X-Name", "v\r\nX-Injected: 1");
  cases.push_back({"header name with colon", request("/"), "send request: invalid header field"});
  cases.back().request.headers.add("X:Y", "v");
  cases.push_back({"method with space", request("/", "GET /x"), "send request: invalid method"});
  cases.push_back({"not a URL", request("/"), "send request: invalid URL"});
  cases.back().request.url = "no scheme sk-secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client_.send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::other);
    EXPECT_EQ(response.error().message, c.message);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClient, BufferedBodyIsBounded) {
  server_->add_reply(Reply::response(200, std::string(1000, 'x')));
  auto r = request("/big");
  r.max_body_bytes = 100;
  auto response = client_.send(r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::other);
  EXPECT_TRUE(response.error().message.starts_with("send request: response body too large")) << response.error().message;
}

TEST_F(HttpClient, ReusesTheConnectionAcrossCallsAndServesThreadsAtOnce) {
  for (int i = 0; i < 3; ++i) server_->add_reply(Reply::response(200, "ok"));
  for (int i = 0; i < 3; ++i) {
    auto response = client_.send(request("/seq"));
    ASSERT_TRUE(response) << response.error().message;
  }
  EXPECT_EQ(server_->connections(), 1u);

  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  for (int i = 0; i < kThreads * kEach; ++i) server_->add_reply(Reply::response(200, "ok"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto response = client_.send(request("/par"));
        if (response && response->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
}

TEST_F(HttpClient, ProxyComesFromTheRequestOrTheResolver) {
  // The scripted server plays an HTTP proxy: it receives the absolute target.
  for (bool from_resolver : {false, true}) {
    SCOPED_TRACE(from_resolver ? "resolver" : "request");
    server_->add_reply(Reply::response(200, "via proxy"));
    Client client;
    Request r;
    r.url = "http://upstream.test/v1/models?x=1";
    if (from_resolver) {
      client.set_proxy_resolver([&](const Request& req) -> std::optional<std::string> {
        EXPECT_EQ(req.url, r.url);
        return server_->url("");
      });
    } else {
      r.proxy = server_->url("");
    }
    auto response = client.send(r);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "via proxy");
    const auto sent = server_->requests().back();
    EXPECT_EQ(sent.target, "http://upstream.test/v1/models?x=1");
    EXPECT_EQ(sent.headers.get("host"), "upstream.test");
  }
}

TEST_F(HttpClient, MultipartBodyHasOnePartPerFieldInOrder) {
  server_->add_reply(Reply::response(200, "stored"));
  const std::vector<std::byte> audio = {std::byte{'R'}, std::byte{0}, std::byte{'\r'}, std::byte{'\n'}, std::byte{0xff}};
  auto r = request("/v1/audio/transcriptions", "POST");
  r.body = base::http::Multipart{{
      base::http::MultipartPart::field("model", "whisper-1"),
      base::http::MultipartPart::file("file", "clip.wav", "audio/wav", audio),
  }};
  auto response = client_.send(r);
  ASSERT_TRUE(response) << response.error().message;

  const auto sent = server_->requests().back();
  const std::string content_type(sent.headers.get("content-type").value_or(""));
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  const std::string expected = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                               "whisper-1\r\n"
                               "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               std::string("R\0\r\n\xff", 5) + "\r\n" +
                               "--" + boundary + "--\r\n";
  EXPECT_EQ(sent.body, expected);
}

// A temporary directory removed at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmex-http-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(HttpClientTls, TrustsTheGivenCaAndNothingElse) {
  auto pki = base::http::testing::make_test_pki();
  ASSERT_TRUE(pki) << pki.error();
  auto other = base::http::testing::make_test_pki();
  ASSERT_TRUE(other) << other.error();
  TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  const auto other_ca_file = dir.path() / "other-ca.pem";
  ASSERT_TRUE(base::http::testing::write_text_file(ca_file, pki->ca.cert_pem));
  ASSERT_TRUE(base::http::testing::write_text_file(other_ca_file, other->ca.cert_pem));

  auto server = start_server(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
  ASSERT_NE(server, nullptr);
  Request r;
  r.url = server->url("/secure");
  r.total_timeout = 20s;

  server->add_reply(Reply::response(200, "trusted"));
  Client trusting(ClientOptions{.ca_file = ca_file.string()});
  auto response = trusting.send(r);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "trusted");

  // Verification fails with another CA and with the system roots (the default
  // when SSL_CERT_FILE names no file of this run's CA).
  struct Case {
    const char* name;
    ClientOptions options;
  };
  const std::vector<Case> cases = {
      {"other CA", ClientOptions{.ca_file = other_ca_file.string()}},
      {"default roots", ClientOptions{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto refused = client.send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
  }
}

}  // namespace
