#include "kivo_voice_provider/ws_connect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "kivo_voice_provider/testing/scripted_proxy.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "test_support.h"

namespace kivo_voice_provider::ws_connect {
namespace {

namespace asio = boost::asio;
using namespace kivo_voice_provider::testing;
using test_support::ScopedEnv;

struct ProxyCase {
  const char* name;
  std::optional<std::string> setting;
  std::string url = "wss://api.kivo.test/ws";
  std::map<std::string, std::string, std::less<>> env{};
};

TEST(ProxyForUrl, DirectWhenNothingAsksForAProxy) {
  const ProxyCase cases[] = {
      {"no setting", std::nullopt},
      {"blank setting", "   "},
      {"environment without variables", "env"},
      {"environment bypassed by NO_PROXY", "system", "wss://api.kivo.test/ws",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "kivo.test"}}},
      {"environment variable set empty", "env", "ws://h/", {{"http_proxy", " "}, {"all_proxy", "http://p:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = proxy_for_url(c.url, c.setting, base::map_env(c.env));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(ProxyForUrl, PicksAndJudgesTheProxy) {
  auto env = proxy_for_url("wss://api.kivo.test/ws", "env", base::map_env({{"HTTPS_PROXY", "http://u:p@proxy:3128"}}));
  ASSERT_TRUE(env.has_value() && env->has_value());
  EXPECT_EQ((*env)->host(), "proxy");
  EXPECT_EQ((*env)->port_or_default(), 3128);
  auto no_port = proxy_for_url("ws://h/", " http://proxy ", base::map_env({}));
  ASSERT_TRUE(no_port.has_value() && no_port->has_value());
  EXPECT_EQ((*no_port)->port_or_default(), 80);

  const struct {
    const char* setting;
    ProviderError::Kind kind;
    const char* message;
  } refusals[] = {
      {"https://proxy:443", ProviderError::Kind::UnsupportedOperation,
       "WebSocket proxy supports http:// forward proxies; https:// proxy is not implemented"},
      {"socks5://proxy:1080", ProviderError::Kind::UnsupportedOperation,
       "WebSocket SOCKS proxy is not implemented; set https_proxy=http://host:port for HTTP CONNECT"},
      {"SOCKS5H://proxy:1080", ProviderError::Kind::UnsupportedOperation,
       "WebSocket SOCKS proxy is not implemented; set https_proxy=http://host:port for HTTP CONNECT"},
      {"ftp://proxy", ProviderError::Kind::UnsupportedOperation, "unsupported WebSocket proxy scheme: ftp"},
      {"proxy.local:3128", ProviderError::Kind::UnsupportedOperation, "unsupported WebSocket proxy scheme: proxy.local"},
      {"environment", ProviderError::Kind::ConnectionError,
       "proxy URL environment: invalid url: relative url without a base"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.setting);
    auto got = proxy_for_url("wss://api.kivo.test/ws", r.setting, base::map_env({}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), r.kind);
    EXPECT_EQ(got.error().message(), r.message);
  }

  // Texts the URL parser cleans before it reads a scheme: a leading control character, a
  // tab or line break inside the scheme. Each is judged by the scheme the parser read,
  // from the setting and from the environment alike.
  const struct {
    const char* text;
    const char* host;  // accepted as an http proxy on this host; null: refused
    const char* message;
  } cleaned[] = {
      {"\x01http://proxy:3128", "proxy", nullptr},
      {"ht\ttp://proxy:3128", "proxy", nullptr},
      {"h\nttp://proxy:3128", "proxy", nullptr},
      {"\x02https://proxy:443", nullptr,
       "WebSocket proxy supports http:// forward proxies; https:// proxy is not implemented"},
      {"w\rss://proxy", nullptr, "unsupported WebSocket proxy scheme: wss"},
  };
  for (const auto& c : cleaned) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    for (auto got : {proxy_for_url("wss://h/", c.text, base::map_env({})),
                     proxy_for_url("wss://h/", "env", base::map_env({{"HTTPS_PROXY", c.text}}))}) {
      if (c.host) {
        ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "direct" : got.error().display());
        EXPECT_EQ((*got)->host(), c.host);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.message);
      }
    }
  }

  auto address = proxy_for_url("wss://h/", "10.0.0.1:3128", base::map_env({}));
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().kind(), ProviderError::Kind::ConnectionError);
  EXPECT_TRUE(address.error().message().starts_with("proxy URL 10.0.0.1:3128: ")) << address.error().message();

  auto secret = proxy_for_url("wss://h/", "http://user:hunter2@[bad", base::map_env({}));
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();

  auto bad_target = proxy_for_url("not a url", std::nullopt, base::map_env({}));
  ASSERT_FALSE(bad_target.has_value());
  EXPECT_TRUE(bad_target.error().message().starts_with("WebSocket URL: ")) << bad_target.error().message();
}

TEST(HandshakeRequestHeaders, RefuseControlCharacters) {
  auto request = HandshakeRequest::from_url("ws://h:9/p?q=1");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->set_header("X-A", "a\nb").error(), "failed to parse header value");
  EXPECT_EQ(request->set_header("X-A", "a\x7F").error(), "failed to parse header value");
  EXPECT_EQ(request->set_header("X A", "a").error(), "failed to parse header name");
  EXPECT_TRUE(request->set_header("X-A", "tab\there \xC3\xA9").has_value());
  EXPECT_TRUE(request->set_header("x-a", "replaced").has_value());
  ASSERT_EQ(request->headers().size(), 1u);
  EXPECT_EQ(request->headers()[0], (Header{"x-a", "replaced"}));
  EXPECT_TRUE(HandshakeRequest::from_url("http://h/").error().starts_with("URL error: "));
}

class Connector : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  base::rt::Runtime rt_{test_support::small_runtime()};
};

TEST_F(Connector, BearerValueWithLineFeedIsRefused) {
  auto got = run(connect_with_bearer("ws://127.0.0.1:1/", "tok\nen", std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "connection error: auth header: failed to parse header value");
}

TEST_F(Connector, ConnectRequestBytesAndRefusals) {
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
  const struct {
    const char* name;
    std::string proxy_userinfo;
    std::string target;
    std::string request;
  } cases[] = {
      {"user and password, wss default port", "user:pass@", "wss://kivo.test/x",
       "CONNECT kivo.test:443 HTTP/1.1\r\nHost: kivo.test:443\r\nConnection: close\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"user without password", "user@", "ws://kivo.test/x",
       "CONNECT kivo.test:80 HTTP/1.1\r\nHost: kivo.test:80\r\nConnection: close\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"empty user name", ":pw@", "ws://[::1]:9000/",
       "CONNECT [::1]:9000 HTTP/1.1\r\nHost: [::1]:9000\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ScriptedProxy::start(ProxyAnswer{refused, std::nullopt});
    ASSERT_TRUE(proxy.has_value());
    auto proxy_url = base::url::Url::parse("http://" + c.proxy_userinfo + "127.0.0.1:" + std::to_string((*proxy)->port()));
    ASSERT_TRUE(proxy_url.has_value());
    auto got = run(connect_proxy_tunnel(*proxy_url, c.target));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "connection error: proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required");
    ASSERT_EQ((*proxy)->requests().size(), 1u);
    EXPECT_EQ((*proxy)->requests()[0], c.request);
  }
}

TEST_F(Connector, ProxyAnswerFailureTexts) {
  std::string flood = "HTTP/1.1 403 Forbidden\r\nX-Filler: ";
  flood.append(9000, 'a');
  const struct {
    const char* name;
    ProxyBehaviour behaviour;
    const char* message;
  } cases[] = {
      {"closes without answer", ProxyCloseWithoutAnswer{}, "proxy CONNECT failed: <empty response>"},
      {"more than 8192 bytes without an empty line", ProxyAnswer{flood, std::nullopt},
       "proxy CONNECT failed: HTTP/1.1 403 Forbidden"},
      {"status line without 200", ProxyAnswer{"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
       "proxy CONNECT failed: HTTP/1.1 2000 OK"},
      {"answer without a line end", ProxyAnswer{"garbage", std::nullopt}, "proxy CONNECT failed: garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ScriptedProxy::start(c.behaviour);
    ASSERT_TRUE(proxy.has_value());
    auto got = run(connect_request_with_response(*HandshakeRequest::from_url("ws://kivo.test/"), "ws://kivo.test/",
                                                 "http://127.0.0.1:" + std::to_string((*proxy)->port())));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ProviderError::Kind::ConnectionError);
    EXPECT_EQ(got.error().message(), c.message);
  }

  // A proxy that is not listening.
  std::uint16_t closed_port = 0;
  {
    auto gone = ScriptedProxy::start(ProxyCloseWithoutAnswer{});
    ASSERT_TRUE(gone.has_value());
    closed_port = (*gone)->port();
  }
  auto refused = run(connect_request_with_response(*HandshakeRequest::from_url("ws://kivo.test/"), "ws://kivo.test/",
                                                   "http://127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "proxy connect: Connection refused");
}

// The answer is read byte by byte: what follows it stays in the stream for TLS or the
// upgrade, also when the answer stops at the 8192-byte bound.
TEST_F(Connector, TunnelLeavesBytesAfterTheAnswerUnread) {
  std::string bounded = "HTTP/1.1 200 OK\r\nX-Filler: ";
  bounded.append(kMaxProxyAnswerBytes - bounded.size(), 'a');
  for (const std::string& answer : {std::string("HTTP/1.0 200 Connection established\r\n\r\n"), bounded}) {
    auto proxy = ScriptedProxy::start(ProxyAnswer{answer + "TAIL", std::nullopt});
    ASSERT_TRUE(proxy.has_value());
    auto proxy_url = base::url::Url::parse("http://127.0.0.1:" + std::to_string((*proxy)->port()));
    const std::string tail = run([&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await connect_proxy_tunnel(*proxy_url, "wss://kivo.test/");
      if (!tunnel) co_return "error: " + tunnel.error().display();
      std::string got;
      while (got.size() < 4) {
        auto some = co_await tunnel->read_some(4 - got.size());
        if (!some || some->empty()) break;
        got += *some;
      }
      co_return got;
    }());
    EXPECT_EQ(tail, "TAIL");
  }
}

TEST_F(Connector, DirectWebSocketSendsOnlyStandardAndCallerHeaders) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({SendText{"hello"}, SendClose{}});
  const std::string url = (*server)->url("/path?x=1");
  auto request = HandshakeRequest::from_url(url);
  ASSERT_TRUE(request->set_header("X-Custom", "v").has_value());
  const auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto connected = co_await connect_request_with_response(std::move(*request), url, std::nullopt);
    if (!connected) co_return std::vector<std::string>{"error: " + connected.error().display()};
    seen.push_back("status " + std::to_string(connected->second.status));
    auto [writer, reader] = std::move(connected->first).split();
    // g++ 12 mishandles co_await inside a while condition: the loop tests the value.
    for (;;) {
      auto item = co_await reader.next();
      if (!item) break;
      if (!*item) {
        seen.push_back("error");
      } else if ((*item)->kind == WsMessageKind::Text) {
        seen.push_back("text " + (*item)->data);
      } else if ((*item)->kind == WsMessageKind::Close) {
        seen.push_back("close " + std::to_string((*item)->close_code.value_or(0)));
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"status 101", "text hello", "close 1000"}));
  const auto handshakes = (*server)->handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/path?x=1");
  EXPECT_EQ(handshakes[0].header("X-Custom"), "v");
  EXPECT_EQ(handshakes[0].header("Host"), "127.0.0.1:" + std::to_string((*server)->port()));
  EXPECT_FALSE(handshakes[0].header("User-Agent").has_value());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listener that takes connections into its backlog and never answers: the upgrade
// waits for an answer that does not come, until the opening's step limit ends it with
// the connector's time-out, and nothing of the connection stays open.
TEST_F(Connector, UpgradeThatNeverAnswersEndsAtTheStepLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  (void)run(connect_with_bearer("ws://127.0.0.1:1/", "warm-up", std::nullopt));  // the runtime's own descriptors
  const std::size_t before = open_descriptors();

  const auto started = std::chrono::steady_clock::now();
  auto got = run(connect_with_bearer(url, "token", std::nullopt));
  const auto waited = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ProviderError::Kind::ConnectionError);
  EXPECT_TRUE(got.error().display().starts_with("connection error: WebSocket protocol error: ")) << got.error().display();
  EXPECT_GE(waited, kConnectStepLimit);
  EXPECT_EQ(open_descriptors(), before);
  ::close(listener);
}

TEST_F(Connector, RefusedUpgradeIsAConnectionError) {
  auto server = ScriptedVolcanoServer::start({.tls = std::nullopt, .refuse_status = 401});
  ASSERT_TRUE(server.has_value());
  auto got = run(connect_with_bearer((*server)->url(), "token", std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "connection error: HTTP error: 401 Unauthorized");
}

TEST_F(Connector, OversizedMessageIsAReceiveError) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({SendBinary{std::string(kMaxMessageBytes + 1, 'x')}});
  const auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const std::string url = (*server)->url();
    auto halves = co_await connect_with_bearer(url, "t", std::nullopt);
    if (!halves) co_return std::vector<std::string>{"error: " + halves.error().display()};
    for (;;) {
      auto item = co_await halves->second.next();
      if (!item) break;
      seen.push_back(*item ? "message" : "receive error");
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"receive error"}));
}

// Aborting a task while its write is in flight on the connection's strand must end
// the task cleanly whatever the timing; the write finishes on its own.
TEST_F(Connector, TaskAbortedWhileSendingEndsCleanly) {
  auto server = ScriptedVolcanoServer::start();
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({WaitFrames{std::size_t{1} << 30}});
  std::minstd_rand rng(7);
  for (int run = 0; run < 300; ++run) {
    auto task = rt_.spawn([](std::string url) -> asio::awaitable<int> {
      auto halves = co_await connect_with_bearer(url, "t", std::nullopt);
      if (!halves) co_return -1;
      for (int sent = 0;; ++sent) {
        WsMessage message = WsMessage::binary(std::string(256, 'a'));
        auto status = co_await halves->first.send(std::move(message));
        if (!status) co_return sent;
      }
    }((*server)->url()));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    task.abort();
    const auto outcome = task.blocking_join();
    if (!outcome) {
      EXPECT_TRUE(outcome.error().is_aborted()) << "run " << run;
    } else {
      EXPECT_GE(*outcome, -1) << "run " << run;  // -1: stopped while connecting
    }
  }
}

TEST_F(Connector, WssVerifiesTheServerAndTunnelsThroughAProxy) {
  auto trusted = test_support::TrustedPki::make();
  auto server = ScriptedVolcanoServer::start({.tls = base::http::testing::ServerTls{trusted.pki.server.cert_pem,
                                                                                    trusted.pki.server.key_pem},
                                             .refuse_status = std::nullopt});
  ASSERT_TRUE(server.has_value());
  (*server)->set_script({SendText{"over tls"}, SendClose{}});
  auto proxy = ScriptedProxy::start(ProxyAnswer{"HTTP/1.1 200 Connection established\r\n\r\n", (*server)->port()});
  ASSERT_TRUE(proxy.has_value());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->port());

  auto first_text = [&](std::optional<std::string> via) {
    return run([&]() -> asio::awaitable<std::string> {
      const std::string url = (*server)->url();
      auto halves = co_await connect_with_bearer(url, "t", via);
      if (!halves) co_return "error: " + halves.error().display();
      auto item = co_await halves->second.next();
      co_return (item && *item) ? (*item)->data : std::string("no message");
    }());
  };
  {
    auto other = test_support::TrustedPki::make();
    ScopedEnv untrusted("SSL_CERT_FILE", other.ca_file.string());
    const std::string refused = first_text(std::nullopt);
    EXPECT_TRUE(refused.starts_with("error: connection error: TLS error: ")) << refused;
  }
  ScopedEnv env("SSL_CERT_FILE", trusted.ca_file.string());
  EXPECT_EQ(first_text(std::nullopt), "over tls");
  EXPECT_EQ(first_text(proxy_url), "over tls");
  ASSERT_EQ((*proxy)->requests().size(), 1u);
  EXPECT_TRUE((*proxy)->requests()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string((*server)->port()) + " HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace kivo_voice_provider::ws_connect
