// The provider session summaries (Claude Code and Codex loaded together, errors
// folded), the recent-session rows and one session's conversation, as the pages read
// them. Nothing here is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/session_query.h"

namespace app_lib::agent_session_conversation::recent {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::session_query::HistorySnapshot;
using kivo_tovik_protocol::session_query::SessionSummary;

struct RecentAgentSession {
  std::string provider;  // "codex", "claude-code" or "unknown"
  std::string source;
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::string phase;
  std::string health;
  std::optional<std::string> preview;
  std::optional<std::string> model;
  std::string client_kind;
  friend bool operator==(const RecentAgentSession&, const RecentAgentSession&) = default;
};

struct AgentSessionConversationMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::int64_t> created_at_unix_ms;
  friend bool operator==(const AgentSessionConversationMessage&, const AgentSessionConversationMessage&) = default;
};

struct AgentSessionConversation {
  std::string provider;
  std::string session_id;
  bool complete = false;
  std::string source;
  std::vector<AgentSessionConversationMessage> messages;
  friend bool operator==(const AgentSessionConversation&, const AgentSessionConversation&) = default;
};

constexpr auto json_record(base::json::Tag<RecentAgentSession>) {
  using namespace base::json;
  using R = RecentAgentSession;
  return record<R>("RecentAgentSession", field("provider", &R::provider), field("source", &R::source),
                   field("sessionId", &R::session_id), field("title", &R::title),
                   field("projectName", &R::project_name), field("workingDir", &R::working_dir),
                   field("updatedAtUnixSeconds", &R::updated_at_unix_seconds), field("phase", &R::phase),
                   field("health", &R::health), field("preview", &R::preview), field("model", &R::model),
                   field("clientKind", &R::client_kind));
}
constexpr auto json_record(base::json::Tag<AgentSessionConversationMessage>) {
  using namespace base::json;
  using R = AgentSessionConversationMessage;
  return record<R>("AgentSessionConversationMessage", field("id", &R::id), field("role", &R::role),
                   field("content", &R::content), field("createdAtUnixMs", &R::created_at_unix_ms));
}
constexpr auto json_record(base::json::Tag<AgentSessionConversation>) {
  using namespace base::json;
  using R = AgentSessionConversation;
  return record<R>("AgentSessionConversation", field("provider", &R::provider), field("sessionId", &R::session_id),
                   field("complete", &R::complete), field("source", &R::source), field("messages", &R::messages));
}

// One provider's outcome: skipped (disabled), its summaries, or its error text.
struct Skipped {};
using ProviderLoadResult = std::variant<Skipped, std::vector<SessionSummary>, std::string>;

// Folds one provider's outcome into the totals; an error is logged and kept as
// "<key>: <error>".
void collect_provider_summaries(std::string_view key, ProviderLoadResult result, std::vector<SessionSummary>& summaries,
                                std::size_t& answered, std::vector<std::string>& errors);
// The summaries, unless providers were enabled and none answered: then "Agent session
// repositories are unavailable: " and the errors joined with "; ".
[[nodiscard]] base::Result<std::vector<SessionSummary>> finalize_provider_summaries(
    bool any_enabled, std::size_t answered, std::vector<SessionSummary> summaries, std::vector<std::string> errors);
// Codex's then Claude Code's summaries (the enabled ones, listed concurrently).
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> load_provider_summaries(AppHandle app);

// Trimmed, absent when blank.
[[nodiscard]] std::optional<std::string> clean_owned(const std::optional<std::string>& text);
// "codex", "claude-code" or "unknown".
[[nodiscard]] std::string summary_provider_key(const AgentProvider& provider);
[[nodiscard]] RecentAgentSession project_recent_session(const SessionSummary& summary);
// Claude Code and Codex only, newest first, at most the limit (5 when absent, at least
// 1, at most 20).
[[nodiscard]] std::vector<RecentAgentSession> project_recent_sessions(std::vector<SessionSummary> summaries,
                                                                      std::optional<std::uint32_t> limit);
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<RecentAgentSession>>> list_recent(
    AppHandle app, std::optional<std::uint32_t> limit);

// Claude Code or Codex, else "Unsupported Agent provider: <key>".
[[nodiscard]] base::Result<AgentProvider> normalize_provider(std::string_view provider);
// The last `limit` messages of the history, blank ones left out.
[[nodiscard]] AgentSessionConversation project_history(const AgentProvider& provider, std::string session_id,
                                                       std::size_t limit, const HistorySnapshot& history);
// One session's conversation (limit 40 when absent, at least 1, at most 100). Errors:
// the provider's, "Agent session id is required", "Codex provider is disabled", the
// facade's history text.
[[nodiscard]] boost::asio::awaitable<base::Result<AgentSessionConversation>> load(
    AppHandle app, std::string provider, std::string session_id, std::optional<std::uint32_t> limit);

}  // namespace app_lib::agent_session_conversation::recent
