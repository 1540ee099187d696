// The web search tool against a scripted HTTPS search service: construction, the request
// it sends, every status rule, time-outs and transport failures, the three proxy choices
// (Debian's tinyproxy for the explicit one), projection, the trace and the observer, and
// the answer's Sources list.
#include "app_lib/local_agent/search.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/log/testing/capture_sink.h"
#include "base/text.h"
#include "kivo_voice_provider/network.h"
#include "kivo_voice_provider/testing/scripted_proxy.h"

namespace app_lib::local_agent::search {
namespace {

using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using kivo_llm::openai::config::LlmConfig;
using Json = base::json::Value;
using namespace std::chrono_literals;

constexpr const char* kToken = "secret-token-7f3a";

std::string results_body(const std::vector<std::string>& results) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < results.size(); ++i) out += (i ? "," : "") + results[i];
  return out + "]}";
}

class WebSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = new base::http::testing::TestPki(*pki);
    const auto ca = std::filesystem::path(::testing::TempDir()) / ("search-ca-" + std::to_string(::getpid()) + ".pem");
    ASSERT_TRUE(base::http::testing::write_text_file(ca, pki_->ca.cert_pem));
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  void SetUp() override {
    auto server = ScriptedServer::start(base::http::testing::ServerTls{pki_->server.cert_pem, pki_->server.key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  WebSearchTool tool(std::optional<std::string> proxy = std::nullopt, WebSearchToolOptions options = {}) {
    LlmConfig config = LlmConfig::openai_compatible(server_->url("/v1"), "m", kToken);
    config.proxy = std::move(proxy);
    auto built = WebSearchTool::from_kivo_config(config, std::move(options));
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }
  std::expected<WebSearchOutput, WebSearchToolError> search(const WebSearchTool& t, std::string query) {
    return runtime_.block_on(t.search(runtime_, WebSearchArgs{std::move(query)}));
  }

  static base::http::testing::TestPki* pki_;
  base::rt::Runtime runtime_{base::rt::RuntimeOptions{.worker_threads = 2}};
  std::unique_ptr<ScriptedServer> server_;
};
base::http::testing::TestPki* WebSearch::pki_ = nullptr;

TEST(WebSearchBuild, ConstructionRulesAndSearchPath) {
  struct Case {
    std::string endpoint, key;
    std::optional<std::string> proxy;
    std::string want;  // the search URL, or the error
  };
  const std::vector<Case> cases = {
      {"https://voice.example:8443/v1/chat/completions", "t", std::nullopt, "https://voice.example:8443/v1/search"},
      {"  https://voice.example  ", " t ", std::nullopt, "https://voice.example/v1/search"},
      {"http://127.0.0.1:9/gateway/v1/", "t", "  ", "http://127.0.0.1:9/gateway/v1/search"},
      {"https://x/v1", "  \n", std::nullopt, "Murmex Cloud login is required for web search"},
      {"not a url", "t", std::nullopt, "invalid Voice Server endpoint for search: invalid url: "},
      {"https://x/v1?a=1", "t", std::nullopt,
       "Voice Server search endpoint must be an HTTP(S) URL without embedded credentials, query, or fragment"},
      {"https://x/v1#f", "t", std::nullopt,
       "Voice Server search endpoint must be an HTTP(S) URL without embedded credentials, query, or fragment"},
      {"https://me@x/v1", "t", std::nullopt,
       "Voice Server search endpoint must be an HTTP(S) URL without embedded credentials, query, or fragment"},
      {"wss://x/v1", "t", std::nullopt,
       "Voice Server search endpoint must be an HTTP(S) URL without embedded credentials, query, or fragment"},
      {"https://x/v1", "t", "ftp://proxy:21", "invalid search proxy: proxy URL ftp://proxy:21: unsupported proxy scheme ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    LlmConfig config = LlmConfig::openai_compatible(c.endpoint, "m", c.key);
    config.proxy = c.proxy;
    auto built = WebSearchTool::from_kivo_config(config);
    const std::string got = built ? built->search_client().search_url : built.error();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (built) {
      EXPECT_EQ(built->search_client().bearer_token, "t");
    }
  }

  auto named = WebSearchTool::from_kivo_config(LlmConfig::openai_compatible("https://x/v1", "m", "t"));
  ASSERT_TRUE(named) << named.error();
  const auto definition = named->definition();
  EXPECT_EQ(definition.name, "web_search");
  EXPECT_EQ(definition.description,
            "Search the public web for information relevant to the user's request. When an answer relies on results, "
            "cite the relevant result URLs with Markdown links. Limits: at most 4 searches run at once; further "
            "searches of the same response wait for them.");
  EXPECT_EQ(base::json::write(definition.parameters),
            R"({"type":"object","additionalProperties":false,"properties":{"query":{"type":"string","minLength":1,"maxLength":100,"description":"A concise web search query."}},"required":["query"]})");

  const std::vector<std::pair<std::string, std::string>> paths = {
      {"", "/v1/search"},           {"/", "/v1/search"},
      {"/v1/chat/completions", "/v1/search"}, {"/gateway/v1/", "/gateway/v1/search"},
      {"/api/chat/completions", "/api/v1/search"}, {"/audio/speech", "/v1/search"},
      {"/x/audio/transcriptions/", "/x/v1/search"}, {"/v10/chat/completions", "/v10/v1/search"},
      {"/v1beta", "/v1beta/v1/search"}, {"/a/v1/b/v1", "/a/v1/search"}};
  for (const auto& [path, want] : paths) EXPECT_EQ(client::search_endpoint(path), want) << path;
}

TEST_F(WebSearch, SendsOneFixedRequestAndBoundsTheQuery) {
  const WebSearchTool t = tool();
  std::vector<std::pair<LocalAgentToolKind, LocalAgentToolActivityStatus>> seen;
  std::mutex mu;
  t.set_observer(std::make_shared<const std::function<void(LocalAgentToolKind, LocalAgentToolActivityStatus)>>(
      [&](LocalAgentToolKind k, LocalAgentToolActivityStatus s) {
        std::lock_guard lock(mu);
        seen.emplace_back(k, s);
      }));
  base::log::testing::CaptureSink logs;

  // Refused queries send nothing and still count.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "搜";
  for (const std::string& q : {std::string("   "), hundred + "搜"}) {
    auto refused = search(t, q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), R"(InvalidArguments("web search query must contain 1 through 100 Unicode characters"))");
  }
  EXPECT_EQ(server_->requests().size(), 0u);

  server_->add_reply(Reply::response(200, results_body({}), {{"Content-Type", "application/json"}}));
  auto empty = search(t, "  " + hundred + " ");
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(base::json::encode(*empty), R"({"status":"success","results":[]})");
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/search");
  EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"query":")" + hundred + R"(","kind":"web","limit":5,"filters":{"require_url":true}})");

  using S = LocalAgentToolActivityStatus;
  EXPECT_EQ(seen, (std::vector<std::pair<LocalAgentToolKind, S>>{
                      {LocalAgentToolKind::WebSearch, S::Started}, {LocalAgentToolKind::WebSearch, S::Unavailable},
                      {LocalAgentToolKind::WebSearch, S::Started}, {LocalAgentToolKind::WebSearch, S::Unavailable},
                      {LocalAgentToolKind::WebSearch, S::Started}, {LocalAgentToolKind::WebSearch, S::Completed}}));
  EXPECT_EQ(t.trace(), (WebSearchTrace{{}, std::nullopt, 3, 1, false}));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
}

TEST_F(WebSearch, EveryStatusRule) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the output's JSON, or the error's debug form
  };
  auto json = [](int status, std::string body) {
    return Reply::response(status, std::move(body), {{"Content-Type", "application/json"}});
  };
  auto unavailable = [](std::string code, std::string_view message) {
    return R"({"status":"unavailable","code":")" + code + R"(","message":")" + std::string(message) + R"("})";
  };
  const std::string temporarily = "Web search is temporarily unavailable; the requested web information could not be verified.";
  const std::vector<Case> cases = {
      {"401 whatever its body", json(401, R"({"error":{"code":"search_timeout"}})"), "Unauthorized"},
      {"403", json(403, ""), "Unauthorized"},
      {"404 with a code", json(404, R"({"error":{"code":"route_gone"}})"),
       R"x(Protocol("Voice Server rejected the fixed search request (route_gone)"))x"},
      {"400 without a body", json(400, ""),
       R"x(Protocol("Voice Server rejected the fixed search request (invalid_search_request)"))x"},
      {"422 with a blank code", json(422, R"({"error":{"code":"  "}})"),
       R"x(Protocol("Voice Server rejected the fixed search request (invalid_search_request)"))x"},
      {"503 quota", json(503, R"({"error":{"code":"search_quota_exhausted"}})"),
       unavailable("search_quota_exhausted", "Web search quota is exhausted; the requested web information could not be verified.")},
      {"503 with an unknown code", json(503, R"({"error":{"code":" Odd "}})"), unavailable(" Odd ", temporarily)},
      {"503 without a body", json(503, ""), unavailable("search_unavailable", temporarily)},
      {"504 without a body", json(504, ""),
       unavailable("search_timeout", "Web search timed out; the requested web information could not be verified.")},
      {"502", json(502, "<html>"), unavailable("search_provider_error", temporarily)},
      {"429", json(429, ""),
       unavailable("search_rate_limited", "Web search is rate limited; the requested web information could not be verified.")},
      {"500 with a blank code", json(500, R"({"error":{"code":""}})"), unavailable("search_unavailable", temporarily)},
      {"302 is not followed", Reply::response(302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}),
       unavailable("search_unavailable", temporarily)},
      {"200 that is not the answer", json(200, R"({"items":[]})"),
       R"(Protocol("decode Voice Server search response: missing field `results`"))"},
      {"200 with a non-web result", json(200, results_body({R"({"kind":"web","url":"https://a.example"})", R"({"kind":"image"})"})),
       R"(Protocol("Voice Server returned a non-web result for web search"))"},
  };
  for (const auto& c : cases) server_->add_reply(c.reply);
  const WebSearchTool t = tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = search(t, "q");
    EXPECT_EQ(out ? base::json::encode(*out) : out.error().debug(), c.want);
  }
  EXPECT_EQ(server_->requests().size(), cases.size());
  const auto trace = t.trace();
  EXPECT_EQ(trace.attempts, cases.size());
  EXPECT_EQ(trace.successes, 0u);
  EXPECT_TRUE(trace.saw_unavailable);
  EXPECT_EQ(trace.direct_reply, "Voice Server returned a non-web result for web search");  // the latest reply

  const WebSearchTool refused = tool();
  server_->add_reply(json(401, ""));
  ASSERT_FALSE(search(refused, "q"));
  EXPECT_EQ(refused.trace().direct_reply, kLoginReply);
  EXPECT_EQ(classify_error({WebSearchToolError::Kind::Unauthorized, {}}),
            (framework::ToolFailure{framework::ToolFailureKind::permission_denied,
                                    "Murmex Cloud login is required for web search"}));
  EXPECT_EQ(classify_error({WebSearchToolError::Kind::Protocol, "p"}).kind, framework::ToolFailureKind::provider_error);
}

TEST_F(WebSearch, StallsAndTransportFailuresAreUnavailable) {
  server_->add_reply(Reply::head(200, {{"Content-Type", "application/json"}}).stall());
  const WebSearchTool t = tool(std::nullopt, {.timeouts = {.connect = 2000ms, .total = 300ms}});
  auto stalled = search(t, "q");
  ASSERT_TRUE(stalled);
  EXPECT_EQ(std::get<SearchUnavailable>(*stalled).code, "search_timeout");

  LlmConfig closed = LlmConfig::openai_compatible("https://127.0.0.1:1/v1", "m", kToken);
  auto dead = WebSearchTool::from_kivo_config(closed);
  ASSERT_TRUE(dead);
  auto refused = search(*dead, "q");
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::json::encode(*refused),
            R"({"status":"unavailable","code":"search_transport_error","message":"Web search is temporarily unavailable; the requested web information could not be verified."})");
}

TEST_F(WebSearch, ProxyChoices) {
  const std::string dead_proxy = "http://127.0.0.1:1";
  const auto env = base::map_env({{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", ""}});
  auto code = [&](const std::expected<WebSearchOutput, WebSearchToolError>& out) -> std::string {
    if (!out) return out.error().debug();
    if (const auto* u = std::get_if<SearchUnavailable>(&*out)) return u->code;
    return "success";
  };
  // Blank: no proxy at all, whatever the environment says.
  server_->add_reply(Reply::response(200, results_body({})));
  EXPECT_EQ(code(search(tool("  ", {.env = env}), "q")), "success");
  // "env", or "system" with no desktop answer: the environment's proxy, here one that is
  // not there.
  EXPECT_EQ(code(search(tool(" SYSTEM ", {.env = env}), "q")), "search_transport_error");
  EXPECT_EQ(code(search(tool("Env", {.env = env}), "q")), "search_transport_error");
  // "system" asks the desktop first, as the recognition connections do.
  std::vector<std::string> desktop_answer;
  kivo_voice_provider::network::set_desktop_proxy_lookup(
      [&](std::string_view) { return std::optional<std::vector<std::string>>(desktop_answer); });
  desktop_answer = {"direct://"};
  server_->add_reply(Reply::response(200, results_body({})));
  EXPECT_EQ(code(search(tool("system", {.env = env}), "q")), "success");
  desktop_answer = {dead_proxy};
  EXPECT_EQ(code(search(tool("system", {.env = base::map_env({})}), "q")), "search_transport_error");
  kivo_voice_provider::network::set_desktop_proxy_lookup({});
  // Any other text: that proxy for every request.
  EXPECT_EQ(code(search(tool(dead_proxy), "q")), "search_transport_error");
  EXPECT_EQ(server_->requests().size(), 2u);

  if (!kivo_voice_provider::testing::TinyProxy::binary()) GTEST_SKIP() << "tinyproxy is not installed";
  auto proxy = kivo_voice_provider::testing::TinyProxy::start("agent", "pw");
  ASSERT_TRUE(proxy) << proxy.error();
  server_->add_reply(Reply::response(200, results_body({R"({"kind":"web","url":"https://a.example/x"})"})));
  auto through = search(tool((*proxy)->url()), "q");
  ASSERT_TRUE(through) << through.error().debug();
  EXPECT_EQ(std::get<SearchSuccess>(*through).results.size(), 1u);
  EXPECT_EQ(server_->requests().back().target, "/v1/search");
}

TEST(WebSearchProjection, BoundsSkipsAndFallbacks) {
  using client::VoiceServerSearchResult;
  auto web = [](std::optional<std::string> url) {
    VoiceServerSearchResult r;
    r.kind = "web";
    r.url = std::move(url);
    return r;
  };
  std::vector<VoiceServerSearchResult> raw;
  raw.push_back(web("  HTTPS://Example.COM  "));            // normalised, its URL as title
  raw.push_back(web("ftp://example.com/f"));                 // skipped
  raw.push_back(web("https://user:pw@example.com/"));        // skipped
  raw.push_back(web(std::nullopt));                          // skipped
  raw.push_back(web("https://example.com/a?q=1#frag"));      // kept
  raw.push_back(web("https://example.com/sixth"));           // past the first five
  raw.back().kind = "image";
  raw[4].title = "   ";
  raw[4].snippet = " the snippet ";
  raw[4].site = std::string(130, 's');
  raw[4].published_at = std::string(70, '1');
  raw[0].summary = std::string(1001, 'x');
  raw[0].snippet = "not used";
  auto projected = client::project_response(raw);
  ASSERT_TRUE(projected) << projected.error().debug();
  ASSERT_EQ(projected->results.size(), 2u);
  EXPECT_EQ(projected->results[0].url, "https://example.com/");
  EXPECT_EQ(projected->results[0].title, "https://example.com/");
  EXPECT_EQ(projected->results[0].summary->size(), 1000u);
  EXPECT_EQ(projected->results[1].url, "https://example.com/a?q=1#frag");
  EXPECT_EQ(projected->results[1].title, "https://example.com/a?q=1#frag");
  EXPECT_EQ(projected->results[1].summary, "the snippet");
  EXPECT_EQ(projected->results[1].site->size(), 120u);
  EXPECT_EQ(projected->results[1].published_at->size(), 64u);
  EXPECT_EQ(base::json::encode(projected->results[0]).find("site"), std::string::npos);

  std::vector<VoiceServerSearchResult> long_title{web("https://e.example")};
  std::string han;
  for (int i = 0; i < 201; ++i) han += "题";
  long_title[0].title = han;
  EXPECT_EQ(base::text::scalar_count(client::project_response(long_title)->results[0].title), 200u);
  EXPECT_TRUE(client::project_response({})->results.empty());
}

TEST(WebSearchAnswer, Finalisation) {
  const WebSearchResult a{"A [x]\\y\nz", "https://a.example/", std::nullopt, std::nullopt, std::nullopt};
  const WebSearchResult b{"B", "https://b.example/", std::nullopt, std::nullopt, std::nullopt};
  const WebSearchTrace found{{a, b, a}, std::nullopt, 2, 2, false};
  const WebSearchTrace failed{{}, std::nullopt, 1, 0, true};
  const std::string notice = "> Web search was unavailable; the requested web information could not be verified.";
  struct Case {
    const char* name;
    std::string answer;
    WebSearchTrace trace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cites one result", "See [b](https://b.example/).", found, "See [b](https://b.example/)."},
      {"cites with angle brackets", "See [a](<https://a.example/>).", found, "See [a](<https://a.example/>)."},
      {"cites none", "Answer.  \n", found,
       "Answer.\n\nSources:\n- [A \\[x\\]\\\\y z](<https://a.example/>)\n- [B](<https://b.example/>)"},
      {"blank answer", "  ", found, "  "},
      {"all unavailable", "No idea. ", failed, "No idea.\n\n" + notice},
      {"notice already there", "x\n\n" + notice, failed, "x\n\n" + notice},
      {"no search results, none unavailable", "x ", WebSearchTrace{{}, std::nullopt, 1, 1, false}, "x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finalize_search_answer(c.answer, c.trace), c.want);
  }
}

}  // namespace
}  // namespace app_lib::local_agent::search
