#include "kivo_voice_provider/network.h"

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"

namespace kivo_voice_provider::network {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(ProxyMode, ReadsTheSetting) {
  EXPECT_EQ(proxy_mode(std::nullopt), ProxyMode(Direct{}));
  EXPECT_EQ(proxy_mode("   "), ProxyMode(Direct{}));
  EXPECT_EQ(proxy_mode("  SyStem "), ProxyMode(Environment{.system = true}));
  EXPECT_EQ(proxy_mode("ENV"), ProxyMode(Environment{}));
  EXPECT_EQ(proxy_mode(" environment "), ProxyMode(Explicit{"environment"}));
  EXPECT_EQ(proxy_mode(" http://p:3128 "), ProxyMode(Explicit{"http://p:3128"}));
}

TEST(EnvProxy, FirstSetVariableOfTheSchemeDecides) {
  const struct {
    const char* name;
    std::string scheme;
    Vars vars;
    std::optional<std::string> expected;
  } cases[] = {
      {"upper-case https when lower is unset", "wss", {{"HTTPS_PROXY", " http://h:1 "}, {"ALL_PROXY", "http://a:2"}}, "http://h:1"},
      {"empty lower-case value switches it off", "wss", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://h:1"}}, std::nullopt},
      {"lower before upper", "https", {{"https_proxy", "http://l:1"}, {"HTTPS_PROXY", "http://u:1"}}, "http://l:1"},
      {"ws reads the http pair", "ws", {{"http_proxy", "http://w:1"}, {"https_proxy", "http://s:1"}}, "http://w:1"},
      {"all_proxy after the pair", "http", {{"ALL_PROXY", "http://a:1"}}, "http://a:1"},
      {"other scheme reads all_proxy only", "ftp", {{"http_proxy", "http://w:1"}}, std::nullopt},
      {"other scheme with all_proxy", "ftp", {{"http_proxy", "http://w:1"}, {"all_proxy", "http://a:1"}}, "http://a:1"},
      {"value that is not UTF-8 counts as unset", "wss", {{"https_proxy", "http://\xFF"}, {"HTTPS_PROXY", "http://u:1"}}, "http://u:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env_proxy_for_scheme(c.scheme, base::map_env(c.vars)), c.expected);
  }
}

TEST(NoProxy, MatchesDomainsAndSubdomainsOnly) {
  const auto env = base::map_env({{"NO_PROXY", " .Example.COM. , *.star.org, host:8080, [::1] "},
                                  {"no_proxy", "other.net"}});
  const struct {
    const char* host;
    bool expected;
  } cases[] = {
      {"example.com", true},  {"api.example.com", true}, {"EXAMPLE.com.", true}, {"badexample.com", false},
      {"other.net", false},   {"a.star.org", false},     {"host", false},        {"host:8080", true},
      {"[::1]", true},        {"...", false},            {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(no_proxy_matches(c.host, env), c.expected);
  }
  EXPECT_TRUE(no_proxy_matches("anything", base::map_env({{"no_proxy", " * "}})));
  EXPECT_TRUE(no_proxy_matches("other.net", base::map_env({{"no_proxy", "other.net"}})));
  EXPECT_FALSE(no_proxy_matches("x.org", base::map_env({})));
}

TEST(Redaction, MasksOnlyThePassword) {
  EXPECT_EQ(redact_url_credentials("http://user:secret@host:1/x"), "http://user:***@host:1/x");
  EXPECT_EQ(redact_url_credentials("http://user@host"), "http://user@host");
  EXPECT_EQ(redact_url_credentials("host:3128"), "host:3128");
  EXPECT_EQ(redact_url_credentials("u:p@h"), "u:***@h");
}

// Every request of a client built from the options reaches the scripted server as
// a forward proxy, or goes direct.
TEST(HttpClientBuilder, RoutesRequestsByTheSetting) {
  auto proxy = base::http::testing::ScriptedServer::start();
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  (*proxy)->add_reply(base::http::testing::Reply::response(200, "via proxy"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->port());

  auto explicit_options = http_client_builder(proxy_url);
  ASSERT_TRUE(explicit_options.has_value());
  base::http::Client client(std::move(*explicit_options));
  base::http::Request request;
  request.url = "http://kivo.invalid/path?q=1";
  auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ((*proxy)->requests().size(), 1u);
  EXPECT_EQ((*proxy)->requests()[0].target, "http://kivo.invalid/path?q=1");

  // Environment: the proxy variables of the request's scheme, and NO_PROXY.
  auto env_options = http_client_builder("env", base::map_env({{"http_proxy", proxy_url}, {"NO_PROXY", "local.test"}}));
  ASSERT_TRUE(env_options.has_value());
  request.url = "http://a.local.test/";
  EXPECT_EQ(env_options->proxy_resolver(request), "");
  request.url = "http://kivo.invalid/";
  EXPECT_EQ(env_options->proxy_resolver(request), proxy_url);
  request.url = "https://kivo.invalid/";
  EXPECT_EQ(env_options->proxy_resolver(request), "");

  // Direct: no proxy even when the environment names one.
  auto direct = http_client_builder(std::nullopt, base::map_env({{"HTTPS_PROXY", proxy_url}}));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->proxy_resolver(request), "");
}

// "system" asks the desktop's proxy settings first (a program started from the desktop
// has none of the user's shell variables), the environment when the desktop cannot
// answer; "env" never asks the desktop.
TEST(HttpClientBuilder, SystemAsksTheDesktopFirst) {
  std::vector<std::string> asked;
  std::optional<std::vector<std::string>> answer;
  set_desktop_proxy_lookup([&](std::string_view url) {
    asked.emplace_back(url);
    return answer;
  });
  const auto env = base::map_env({{"https_proxy", "http://env.proxy:8080"}});
  auto system = http_client_builder("system", env);
  ASSERT_TRUE(system.has_value());
  base::http::Request request;
  request.url = "https://api.example.com/v1";
  struct Case {
    std::optional<std::vector<std::string>> desktop;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {std::vector<std::string>{"http://desk.proxy:3128", "direct://"}, "http://desk.proxy:3128"},
      {std::vector<std::string>{"direct://"}, ""},
      {std::vector<std::string>{"socks://desk.proxy:1080"}, "socks5://desk.proxy:1080"},
      {std::nullopt, "http://env.proxy:8080"},  // no desktop answer: the environment
      {std::vector<std::string>{}, "http://env.proxy:8080"},
  };
  for (const auto& c : cases) {
    answer = c.desktop;
    EXPECT_EQ(system->proxy_resolver(request), c.proxy);
  }
  EXPECT_EQ(asked, std::vector<std::string>(cases.size(), "https://api.example.com/v1"));
  asked.clear();
  answer = std::vector<std::string>{"http://desk.proxy:3128"};
  auto environment = http_client_builder("env", env);
  ASSERT_TRUE(environment.has_value());
  EXPECT_EQ(environment->proxy_resolver(request), "http://env.proxy:8080");
  EXPECT_TRUE(asked.empty());
  set_desktop_proxy_lookup({});
  EXPECT_EQ(system->proxy_resolver(request), "http://env.proxy:8080") << "no lookup installed";
}

TEST(HttpClientBuilder, RefusesExplicitTextsTheClientCannotUse) {
  for (const char* ok : {"http://p:3128", "socks5h://p:1080", "p.example:3128", "https://u:pw@p"}) {
    EXPECT_TRUE(http_client_builder(ok).has_value()) << ok;
  }
  auto bad = http_client_builder("ftp://user:pw@p:21");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ProviderError::Kind::ConnectionError);
  EXPECT_EQ(bad.error().message(), "proxy URL ftp://user:***@p:21: unsupported proxy scheme ftp");
  auto unparsable = http_client_builder("http://[bad");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().message().starts_with("proxy URL http://[bad: ")) << unparsable.error().message();
}

}  // namespace
}  // namespace kivo_voice_provider::network
