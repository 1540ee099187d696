// The web search tool: construction from the cloud chat configuration, the search
// exchange and its status rules, the projection of results, the trace, and the answer's
// Sources list.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/local_agent/search.h"

#include <unordered_set>

#include "app_lib/local_agent/flash_note.h"
#include "base/debug_quoted.h"
#include "base/http/client.h"
#include "base/text.h"
#include "base/url.h"
#include "kivo_voice_provider/network.h"

namespace app_lib::local_agent::search {
namespace {

using Json = base::json::Value;
using flash_note::trimmed_optional;

constexpr std::string_view kSearchDescription =
    "Search the public web for information relevant to the user's request. When an answer relies on results, cite "
    "the relevant result URLs with Markdown links. Limits: at most 4 searches run at once; further searches of the "
    "same response wait for them.";
static_assert(framework::kMaxConcurrentToolCalls == 4, "the description names the cap");

constexpr std::string_view kTimedOut = "Web search timed out; the requested web information could not be verified.";
constexpr std::string_view kRateLimited =
    "Web search is rate limited; the requested web information could not be verified.";
constexpr std::string_view kQuotaExhausted =
    "Web search quota is exhausted; the requested web information could not be verified.";
constexpr std::string_view kTemporarilyUnavailable =
    "Web search is temporarily unavailable; the requested web information could not be verified.";
constexpr std::string_view kUnavailableNotice =
    "> Web search was unavailable; the requested web information could not be verified.";

constexpr std::size_t kMaxQuery = 100;
constexpr std::size_t kProjected = 5;
constexpr std::size_t kMaxUrlBytes = 2048;
// The answer holds five short results; anything near this is not a search answer.
constexpr std::size_t kMaxResponseBytes = std::size_t{4} << 20;

[[nodiscard]] std::string cut(std::string_view text, std::size_t max_scalars) {
  return std::string(base::text::truncate_scalars(text, max_scalars));
}

[[nodiscard]] std::optional<std::string> cut_optional(const std::optional<std::string>& text, std::size_t max_scalars) {
  if (!text) return std::nullopt;
  return cut(*text, max_scalars);
}

// The normalised URL of a result, or nothing when the result is to be skipped.
[[nodiscard]] std::optional<std::string> result_url(const std::optional<std::string>& raw) {
  auto text = trimmed_optional(raw);
  if (!text || text->size() > kMaxUrlBytes) return std::nullopt;
  auto url = base::url::Url::parse(*text);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  if (url->href().size() > kMaxUrlBytes) return std::nullopt;
  return url->href();
}

[[nodiscard]] std::string_view strip_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

using Outcome = std::expected<WebSearchOutput, WebSearchToolError>;

[[nodiscard]] WebSearchToolError protocol(std::string message) {
  return {WebSearchToolError::Kind::Protocol, std::move(message)};
}

// The outcome of one exchange by the response's status.
[[nodiscard]] Outcome outcome_of(const base::http::HttpResult<base::http::Response>& sent) {
  if (!sent) {
    if (sent.error().kind == base::http::ErrorKind::timeout) {
      return client::unavailable("search_timeout", std::string(kTimedOut));
    }
    return client::unavailable("search_transport_error", std::string(kTemporarilyUnavailable));
  }
  const int status = sent->status;
  if (status >= 200 && status <= 299) {
    auto decoded = base::json::decode<client::VoiceServerSearchResponse>(sent->body);
    if (!decoded) return std::unexpected(protocol("decode Voice Server search response: " + decoded.error()));
    auto projected = client::project_response(decoded->results);
    if (!projected) return std::unexpected(std::move(projected.error()));
    return std::move(*projected);
  }
  if (status == 401 || status == 403) return std::unexpected(WebSearchToolError{WebSearchToolError::Kind::Unauthorized, {}});
  std::optional<std::string> code;
  if (auto body = base::json::decode<client::VoiceServerErrorBody>(sent->body);
      body && !base::text::is_blank(body->error.code)) {
    code = std::move(body->error.code);  // used as received
  }
  if (status >= 400 && status <= 499 && status != 429) {
    return std::unexpected(
        protocol("Voice Server rejected the fixed search request (" + code.value_or("invalid_search_request") + ")"));
  }
  return client::unavailable_for_status(status, code);
}


// One exchange, blocking: the fixed request with the bearer token, its outcome.
[[nodiscard]] Outcome exchange(const client::VoiceServerSearchClient& search_client, const std::string& query) {
  base::http::Request request;
  request.method = "POST";
  request.url = search_client.search_url;
  // The HTTP client logs no header, and no message of this tool carries the token.
  request.headers.add("Authorization", "Bearer " + search_client.bearer_token);
  request.headers.add("Content-Type", "application/json");
  request.body = base::json::encode(client::VoiceServerSearchRequest{query});
  request.connect_timeout = search_client.timeouts.connect;
  request.total_timeout = search_client.timeouts.total;
  request.follow_redirects = false;  // a redirect meets the status rules
  request.max_body_bytes = kMaxResponseBytes;
  return outcome_of(search_client.http->send(request));
}

// The exchange on the blocking pool, so no worker waits on the network.
boost::asio::awaitable<Outcome> send_search(base::rt::Runtime& runtime, client::VoiceServerSearchClient search_client,
                                            std::string query) {
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = [search_client = std::move(search_client), query = std::move(query)] {
    return exchange(search_client, query);
  };
  auto done = co_await runtime.spawn_blocking(std::move(job));
  if (!done) co_return client::unavailable("search_transport_error", std::string(kTemporarilyUnavailable));
  co_return std::move(*done);
}

}  // namespace

// ---- errors ----

std::string WebSearchToolError::display() const {
  if (kind == Kind::Unauthorized) return "Murmex Cloud login is required for web search";
  return message;
}

std::string WebSearchToolError::debug() const {
  switch (kind) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::InvalidArguments:
      return "InvalidArguments(" + base::text::debug_quoted(message) + ")";
    case Kind::InvalidConfiguration:
      return "InvalidConfiguration(" + base::text::debug_quoted(message) + ")";
    case Kind::Protocol:
      break;
  }
  return "Protocol(" + base::text::debug_quoted(message) + ")";
}

framework::ToolFailure classify_error(const WebSearchToolError& error) {
  using framework::ToolFailureKind;
  switch (error.kind) {
    case WebSearchToolError::Kind::Unauthorized:
      return {ToolFailureKind::permission_denied, error.display()};
    case WebSearchToolError::Kind::InvalidArguments:
      return {ToolFailureKind::invalid_arguments, error.display()};
    case WebSearchToolError::Kind::InvalidConfiguration:
    case WebSearchToolError::Kind::Protocol:
      break;
  }
  return {ToolFailureKind::provider_error, error.display()};
}

// ---- the service's rules ----

namespace client {

std::string search_endpoint(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  std::string base;
  const auto v1 = p.find("/v1");
  if (v1 != std::string_view::npos && (v1 + 3 == p.size() || p[v1 + 3] == '/')) {
    base = std::string(p.substr(0, v1)) + "/v1";
  } else {
    for (std::string_view ending : {"/chat/completions", "/audio/transcriptions", "/audio/speech"}) {
      if (p.ends_with(ending)) {
        p.remove_suffix(ending.size());
        break;
      }
    }
    base = std::string(strip_trailing_slashes(p)) + "/v1";
  }
  return base + "/search";
}

SearchUnavailable unavailable(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

SearchUnavailable unavailable_for_status(int status, const std::optional<std::string>& code) {
  if (code) {
    std::string_view message = kTemporarilyUnavailable;
    if (*code == "search_timeout") message = kTimedOut;
    if (*code == "search_rate_limited") message = kRateLimited;
    if (*code == "search_quota_exhausted") message = kQuotaExhausted;
    return unavailable(*code, std::string(message));
  }
  switch (status) {
    case 429:
      return unavailable("search_rate_limited", std::string(kRateLimited));
    case 502:
      return unavailable("search_provider_error", std::string(kTemporarilyUnavailable));
    case 504:
      return unavailable("search_timeout", std::string(kTimedOut));
    default:
      return unavailable("search_unavailable", std::string(kTemporarilyUnavailable));
  }
}

std::expected<SearchSuccess, WebSearchToolError> project_response(const std::vector<VoiceServerSearchResult>& results) {
  SearchSuccess out;
  for (std::size_t i = 0; i < results.size() && i < kProjected; ++i) {
    const auto& raw = results[i];
    if (raw.kind != "web") return std::unexpected(protocol("Voice Server returned a non-web result for web search"));
    auto url = result_url(raw.url);
    if (!url) continue;
    WebSearchResult result;
    result.title = cut(trimmed_optional(raw.title).value_or(*url), 200);
    result.url = std::move(*url);
    result.site = cut_optional(trimmed_optional(raw.site), 120);
    auto summary = trimmed_optional(raw.summary);
    if (!summary) summary = trimmed_optional(raw.snippet);
    result.summary = cut_optional(summary, 1000);
    result.published_at = cut_optional(trimmed_optional(raw.published_at), 64);
    out.results.push_back(std::move(result));
  }
  return out;
}

}  // namespace client

// ---- the tool ----

base::Result<WebSearchTool> WebSearchTool::from_kivo_config(const kivo_llm::openai::config::LlmConfig& config,
                                                            WebSearchToolOptions options) {
  const std::string_view token = base::text::trim(config.api_key);
  if (token.empty()) return base::fail("Murmex Cloud login is required for web search");
  auto endpoint = base::url::Url::parse(base::text::trim(config.endpoint));
  if (!endpoint) return base::fail("invalid Voice Server endpoint for search", endpoint.error());
  if ((endpoint->scheme() != "http" && endpoint->scheme() != "https") || !endpoint->username().empty() ||
      !endpoint->password().empty() || endpoint->query() || endpoint->fragment()) {
    return base::fail(
        "Voice Server search endpoint must be an HTTP(S) URL without embedded credentials, query, or fragment");
  }
  const std::string search_url = endpoint->origin() + client::search_endpoint(endpoint->path());

  // "system" means what it means for every other connection: the desktop's proxy
  // settings first, the environment when the desktop cannot answer.
  std::optional<std::string_view> proxy;
  if (config.proxy) proxy = *config.proxy;
  auto built = options.env ? kivo_voice_provider::network::http_client_builder(proxy, *options.env)
                           : kivo_voice_provider::network::http_client_builder(proxy);
  if (!built) return base::fail("invalid search proxy", built.error().message());
  std::shared_ptr<base::http::Client> http;
  try {
    http = std::make_shared<base::http::Client>(std::move(*built));
  } catch (const std::exception& e) {
    return base::fail("build Voice Server search client", e.what());
  }
  return WebSearchTool(client::VoiceServerSearchClient{search_url, std::string(token), std::move(http), options.timeouts});
}

void WebSearchTool::set_observer(engine::ToolActivityObserver observer) const {
  std::lock_guard lock(shared_->mu);
  shared_->observer = std::move(observer);
}

void WebSearchTool::observe(LocalAgentToolActivityStatus status) const {
  engine::ToolActivityObserver observer;
  {
    std::lock_guard lock(shared_->mu);
    observer = shared_->observer;
  }
  if (observer) (*observer)(LocalAgentToolKind::WebSearch, status);
}

agent_completion::ToolDefinition WebSearchTool::definition() const {
  Json query = Json::object();
  query["type"] = "string";
  query["minLength"] = 1;
  query["maxLength"] = kMaxQuery;
  query["description"] = "A concise web search query.";
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["additionalProperties"] = false;
  parameters["properties"] = Json{{"query", query}};
  parameters["required"] = Json::array({"query"});
  return {std::string(kToolName), std::string(kSearchDescription), std::move(parameters)};
}

boost::asio::awaitable<std::expected<WebSearchOutput, WebSearchToolError>> WebSearchTool::search(
    base::rt::Runtime& runtime, WebSearchArgs args) const {
  observe(LocalAgentToolActivityStatus::Started);
  const std::string_view query = base::text::trim(args.query);
  const std::size_t length = base::text::scalar_count(query);
  Outcome outcome = std::unexpected(WebSearchToolError{WebSearchToolError::Kind::InvalidArguments,
                                                       "web search query must contain 1 through 100 Unicode characters"});
  if (length >= 1 && length <= kMaxQuery) outcome = co_await send_search(runtime, client_, std::string(query));

  bool any_success = false;
  {
    std::lock_guard lock(shared_->mu);
    WebSearchTrace& trace = shared_->trace;
    ++trace.attempts;
    if (outcome) {
      if (const auto* success = std::get_if<SearchSuccess>(&*outcome)) {
        ++trace.successes;
        trace.results.insert(trace.results.end(), success->results.begin(), success->results.end());
      } else {
        trace.saw_unavailable = true;
      }
    } else if (outcome.error().kind == WebSearchToolError::Kind::Unauthorized) {
      trace.direct_reply = std::string(kLoginReply);
    } else if (outcome.error().kind != WebSearchToolError::Kind::InvalidArguments) {
      trace.direct_reply = outcome.error().message;
    }
    any_success = trace.successes > 0;
  }
  observe(any_success ? LocalAgentToolActivityStatus::Completed : LocalAgentToolActivityStatus::Unavailable);
  co_return outcome;
}

boost::asio::awaitable<framework::ToolOutput> WebSearchTool::call(base::rt::Runtime& runtime,
                                                                  framework::ToolCall call) const {
  auto args = framework::decode_arguments<WebSearchArgs>(kToolName, call);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto outcome = co_await search(runtime, std::move(*args));
  if (!outcome) co_return std::unexpected(classify_error(outcome.error()));
  co_return base::json::encode_value(*outcome);
}

WebSearchTrace WebSearchTool::trace() const {
  std::lock_guard lock(shared_->mu);
  return shared_->trace;
}

framework::ToolGate durable_writes_before_search_only() {
  return [](std::string_view tool, const std::vector<std::string>& requested) -> std::optional<framework::ToolFailure> {
    if (tool != "save_flash_note" && tool != "update_personalization") return std::nullopt;
    for (const auto& name : requested) {
      if (name == kToolName) {
        return framework::ToolFailure{framework::ToolFailureKind::denied,
                                      std::string(tool) + " is not available after web_search in this turn"};
      }
    }
    return std::nullopt;
  };
}

// ---- the answer ----

std::string escape_markdown_link_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
        out += ' ';
        break;
      case '\\':
        out += "\\\\";
        break;
      case '[':
        out += "\\[";
        break;
      case ']':
        out += "\\]";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string finalize_search_answer(std::string_view answer, const WebSearchTrace& trace) {
  if (base::text::is_blank(answer)) return std::string(answer);
  if (trace.results.empty()) {
    if (trace.saw_unavailable && answer.find(kUnavailableNotice) == std::string_view::npos) {
      return std::string(base::text::trim_end(answer)) + "\n\n" + std::string(kUnavailableNotice);
    }
    return std::string(answer);
  }
  for (const auto& result : trace.results) {
    if (answer.find("](" + result.url + ")") != std::string_view::npos ||
        answer.find("](<" + result.url + ">)") != std::string_view::npos) {
      return std::string(answer);
    }
  }
  std::string out = std::string(base::text::trim_end(answer)) + "\n\nSources:\n";
  std::unordered_set<std::string> seen;
  bool first = true;
  for (const auto& result : trace.results) {
    if (!seen.insert(result.url).second) continue;
    if (!first) out += '\n';
    out += "- [" + escape_markdown_link_text(result.title) + "](<" + result.url + ">)";
    first = false;
  }
  return out;
}

}  // namespace app_lib::local_agent::search
