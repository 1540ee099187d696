// The "web_search" tool: one fixed-form search per call through the cloud voice service,
// authorised by the signed-in account; its answer projected into at most five short
// results for the model, every call recorded in a trace the turn reads after the run,
// and the answer's Sources list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/local_agent/engine.h"
#include "app_lib/local_agent/framework.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_llm/openai/config.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace app_lib::local_agent::search {

inline constexpr std::string_view kToolName = "web_search";
// The reply a turn gives when the cloud account refused the search.
inline constexpr std::string_view kLoginReply = "请先登录后再使用语音输入";

// ---- records the model sees ----

struct WebSearchArgs {
  std::string query{};
};
constexpr auto json_record(base::json::Tag<WebSearchArgs>) {
  using namespace base::json;
  return record<WebSearchArgs>("WebSearchArgs", field("query", &WebSearchArgs::query)).without_array_form();
}

struct WebSearchResult {
  std::string title{};
  std::string url{};
  std::optional<std::string> site{};
  std::optional<std::string> summary{};
  std::optional<std::string> published_at{};
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};
constexpr auto json_record(base::json::Tag<WebSearchResult>) {
  using namespace base::json;
  using R = WebSearchResult;
  return record<R>("WebSearchResult", field("title", &R::title), field("url", &R::url),
                   field("site", &R::site).skip_if_none(), field("summary", &R::summary).skip_if_none(),
                   field("published_at", &R::published_at).skip_if_none());
}

struct SearchSuccess {
  std::vector<WebSearchResult> results{};
  friend bool operator==(const SearchSuccess&, const SearchSuccess&) = default;
};
struct SearchUnavailable {
  std::string code{};
  std::string message{};
  friend bool operator==(const SearchUnavailable&, const SearchUnavailable&) = default;
};
constexpr auto json_record(base::json::Tag<SearchSuccess>) {
  using namespace base::json;
  return record<SearchSuccess>("Success", field("results", &SearchSuccess::results));
}
constexpr auto json_record(base::json::Tag<SearchUnavailable>) {
  using namespace base::json;
  return record<SearchUnavailable>("Unavailable", field("code", &SearchUnavailable::code),
                                   field("message", &SearchUnavailable::message));
}
// Tagged by "status": "success" or "unavailable".
using WebSearchOutput = std::variant<SearchSuccess, SearchUnavailable>;
constexpr auto json_union(base::json::Tag<WebSearchOutput>) {
  using namespace base::json;
  return internally_tagged<WebSearchOutput>("WebSearchOutput", "status", alternative("success"),
                                            alternative("unavailable"));
}

struct WebSearchToolError {
  enum class Kind { Unauthorized, InvalidArguments, InvalidConfiguration, Protocol };
  Kind kind = Kind::Protocol;
  std::string message{};  // empty for Unauthorized
  // "Murmex Cloud login is required for web search" for Unauthorized, else the message.
  [[nodiscard]] std::string display() const;
  // The variant's name, then for the message variants the quoted message in parentheses.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const WebSearchToolError&, const WebSearchToolError&) = default;
};

// The failure the model is told: permission denied for Unauthorized, invalid arguments
// for InvalidArguments, a provider error otherwise; the display text as message.
[[nodiscard]] framework::ToolFailure classify_error(const WebSearchToolError& error);

// ---- the service's records and rules ----

namespace client {

struct VoiceServerSearchFilters {
  bool require_url = true;
};
struct VoiceServerSearchRequest {
  std::string query{};
  std::string kind = "web";
  std::uint32_t limit = 5;
  VoiceServerSearchFilters filters{};
};
constexpr auto json_record(base::json::Tag<VoiceServerSearchFilters>) {
  using namespace base::json;
  return record<VoiceServerSearchFilters>("VoiceServerSearchFilters",
                                          field("require_url", &VoiceServerSearchFilters::require_url));
}
constexpr auto json_record(base::json::Tag<VoiceServerSearchRequest>) {
  using namespace base::json;
  using R = VoiceServerSearchRequest;
  return record<R>("VoiceServerSearchRequest", field("query", &R::query), field("kind", &R::kind),
                   field("limit", &R::limit), field("filters", &R::filters));
}

struct VoiceServerSearchResult {
  std::string kind{};
  std::optional<std::string> title{};
  std::optional<std::string> url{};
  std::optional<std::string> site{};
  std::optional<std::string> snippet{};
  std::optional<std::string> summary{};
  std::optional<std::string> published_at{};
};
constexpr auto json_record(base::json::Tag<VoiceServerSearchResult>) {
  using namespace base::json;
  using R = VoiceServerSearchResult;
  return record<R>("VoiceServerSearchResult", field("kind", &R::kind), field("title", &R::title),
                   field("url", &R::url), field("site", &R::site), field("snippet", &R::snippet),
                   field("summary", &R::summary), field("published_at", &R::published_at));
}
struct VoiceServerSearchResponse {
  std::vector<VoiceServerSearchResult> results{};
};
constexpr auto json_record(base::json::Tag<VoiceServerSearchResponse>) {
  using namespace base::json;
  return record<VoiceServerSearchResponse>("VoiceServerSearchResponse",
                                           field("results", &VoiceServerSearchResponse::results));
}
struct VoiceServerErrorDetail {
  std::string code{};
};
struct VoiceServerErrorBody {
  VoiceServerErrorDetail error{};
};
constexpr auto json_record(base::json::Tag<VoiceServerErrorDetail>) {
  using namespace base::json;
  return record<VoiceServerErrorDetail>("VoiceServerErrorDetail", field("code", &VoiceServerErrorDetail::code));
}
constexpr auto json_record(base::json::Tag<VoiceServerErrorBody>) {
  using namespace base::json;
  return record<VoiceServerErrorBody>("VoiceServerErrorBody", field("error", &VoiceServerErrorBody::error));
}

// The search path derived from the configured endpoint's path: up to and with the first
// "/v1" segment, else the path without a known chat or audio ending plus "/v1"; then
// "/search". "/v1/chat/completions" and "" give "/v1/search"; "/api/chat/completions"
// gives "/api/v1/search".
[[nodiscard]] std::string search_endpoint(std::string_view path);

[[nodiscard]] SearchUnavailable unavailable(std::string code, std::string message);
// The server's code decides when there is one; otherwise the status.
[[nodiscard]] SearchUnavailable unavailable_for_status(int status, const std::optional<std::string>& code);
// At most the first five results, each a web result (any other kind fails the whole
// projection), with a usable http(s) URL (others are skipped) and bounded texts.
[[nodiscard]] std::expected<SearchSuccess, WebSearchToolError> project_response(
    const std::vector<VoiceServerSearchResult>& results);

// Time limits of one search exchange.
struct SearchTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{20000};
};

struct VoiceServerSearchClient {
  std::string search_url{};
  std::string bearer_token{};
  std::shared_ptr<base::http::Client> http{};
  SearchTimeouts timeouts{};
};

}  // namespace client

// ---- the trace and the tool ----

struct WebSearchTrace {
  std::vector<WebSearchResult> results{};
  std::optional<std::string> direct_reply{};
  std::uint64_t attempts = 0;
  std::uint64_t successes = 0;
  bool saw_unavailable = false;
  friend bool operator==(const WebSearchTrace&, const WebSearchTrace&) = default;
};

// How the tool is built beyond the configuration: the time limits, and where the
// proxy environment variables are read (the process's environment by default).
struct WebSearchToolOptions {
  client::SearchTimeouts timeouts{};
  std::optional<base::EnvLookup> env{};
};

// Copies share the client, the trace and the observer slot.
class WebSearchTool final : public framework::Tool {
 public:
  // The tool for the cloud provider's chat configuration (endpoint, API key, proxy).
  // Errors: "Murmex Cloud login is required for web search", "invalid Voice Server
  // endpoint for search: ...", "Voice Server search endpoint must be an HTTP(S) URL
  // without embedded credentials, query, or fragment", "invalid search proxy: ...",
  // "build Voice Server search client: ...".
  [[nodiscard]] static base::Result<WebSearchTool> from_kivo_config(const kivo_llm::openai::config::LlmConfig& config,
                                                                    WebSearchToolOptions options = {});

  // Installs the observer every copy reports to; set before the run starts.
  void set_observer(engine::ToolActivityObserver observer) const;

  [[nodiscard]] agent_completion::ToolDefinition definition() const override;
  [[nodiscard]] boost::asio::awaitable<framework::ToolOutput> call(base::rt::Runtime& runtime,
                                                                   framework::ToolCall call) const override;
  // The typed body: one search, recorded in the trace; the observer hears "started",
  // then "completed" (some call of the run succeeded) or "unavailable".
  [[nodiscard]] boost::asio::awaitable<std::expected<WebSearchOutput, WebSearchToolError>> search(
      base::rt::Runtime& runtime, WebSearchArgs args) const;
  [[nodiscard]] WebSearchTrace trace() const;
  [[nodiscard]] const client::VoiceServerSearchClient& search_client() const noexcept { return client_; }

 private:
  struct Shared {
    std::mutex mu;
    WebSearchTrace trace;
    engine::ToolActivityObserver observer;
  };
  explicit WebSearchTool(client::VoiceServerSearchClient client) : client_(std::move(client)), shared_(std::make_shared<Shared>()) {}
  void observe(LocalAgentToolActivityStatus status) const;

  client::VoiceServerSearchClient client_;
  std::shared_ptr<Shared> shared_;
};

// The gate of an assistant run: once the model has asked for "web_search" in the run
// (earlier, or in the same response), "save_flash_note" and "update_personalization"
// are refused without staging, "<tool> is not available after web_search in this
// turn": text fetched from the web must not drive a durable write.
[[nodiscard]] framework::ToolGate durable_writes_before_search_only();

// Tabs, line feeds and carriage returns become spaces, backslashes are doubled, and "["
// and "]" get a backslash.
[[nodiscard]] std::string escape_markdown_link_text(std::string_view text);

// The answer to keep: unchanged when blank or when it cites a result; with the
// unavailable notice when every search failed; else with a Sources list.
[[nodiscard]] std::string finalize_search_answer(std::string_view answer, const WebSearchTrace& trace);

}  // namespace app_lib::local_agent::search
