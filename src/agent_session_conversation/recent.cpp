// Provider summaries, recent-session rows and conversations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_session_conversation/recent.h"

#include <algorithm>
#include <filesystem>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::agent_session_conversation::recent {
namespace {

constexpr base::log::Target kRecentLog{"app_lib::agent_session_conversation::recent"};
using kivo_tovik_protocol::session_query::ClientKnown;
using kivo_tovik_protocol::session_query::MessageRole;
using kivo_tovik_protocol::session_query::SessionHealth;
using Kind = AgentProvider::Kind;

std::string_view health_text(SessionHealth health) {
  switch (health) {
    case SessionHealth::kOk:
      return "ok";
    case SessionHealth::kError:
      return "error";
    case SessionHealth::kAborted:
      return "aborted";
    case SessionHealth::kUnavailable:
      return "unavailable";
    case SessionHealth::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<std::string> project_name_of(const std::optional<std::string>& working_dir) {
  if (!working_dir) return std::nullopt;
  std::string_view dir = *working_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  auto name = clean_owned(std::filesystem::path(dir).filename().string());
  if (name && *name == "/") return std::nullopt;
  return name;
}

boost::asio::awaitable<ProviderLoadResult> load_one(AppHandle app, AgentProvider provider, bool enabled) {
  if (!enabled) co_return Skipped{};
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  const bool live_only = false;
  auto listed = co_await facade->list_sessions(app, provider, live_only);
  if (!listed) co_return std::move(listed.error());
  co_return std::move(*listed);
}

std::string strip_prefix(std::string id, std::string_view prefix) {
  if (id.starts_with(prefix)) id.erase(0, prefix.size());
  return id;
}

}  // namespace

void collect_provider_summaries(std::string_view key, ProviderLoadResult result, std::vector<SessionSummary>& summaries,
                                std::size_t& answered, std::vector<std::string>& errors) {
  if (auto* rows = std::get_if<std::vector<SessionSummary>>(&result)) {
    ++answered;
    for (auto& row : *rows) summaries.push_back(std::move(row));
  } else if (auto* error = std::get_if<std::string>(&result)) {
    kRecentLog.warn("[AgentSessions] {} recent-session query failed: {}", key, *error);
    errors.push_back(std::string(key) + ": " + *error);
  }
}

base::Result<std::vector<SessionSummary>> finalize_provider_summaries(bool any_enabled, std::size_t answered,
                                                                      std::vector<SessionSummary> summaries,
                                                                      std::vector<std::string> errors) {
  if (!any_enabled || answered > 0) return summaries;
  std::string joined;
  for (const auto& error : errors) {
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  return base::fail("Agent session repositories are unavailable: " + joined);
}

boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> load_provider_summaries(AppHandle app) {
  const bool codex_enabled = agent_integrations::is_provider_enabled(app, "codex");
  const bool claude_enabled = agent_integrations::is_provider_enabled(app, "claude-code");
  auto codex = app.runtime().spawn(load_one(app, AgentProvider(Kind::kCodex), codex_enabled));
  auto claude = app.runtime().spawn(load_one(app, AgentProvider(Kind::kClaudeCode), claude_enabled));
  auto codex_result = co_await codex.join();
  auto claude_result = co_await claude.join();
  std::vector<SessionSummary> summaries;
  std::size_t answered = 0;
  std::vector<std::string> errors;
  auto outcome = [](base::rt::JoinResult<ProviderLoadResult>& joined) -> ProviderLoadResult {
    if (!joined) return "load task failed: " + joined.error().message;
    return std::move(*joined);
  };
  collect_provider_summaries("codex", outcome(codex_result), summaries, answered, errors);
  collect_provider_summaries("claude-code", outcome(claude_result), summaries, answered, errors);
  co_return finalize_provider_summaries(codex_enabled || claude_enabled, answered, std::move(summaries),
                                        std::move(errors));
}

std::optional<std::string> clean_owned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string summary_provider_key(const AgentProvider& provider) {
  return std::string(agent_runtime::provider_key(provider));
}

RecentAgentSession project_recent_session(const SessionSummary& summary) {
  RecentAgentSession row;
  row.provider = summary_provider_key(summary.provider);
  row.source = summary.key.source_id;
  row.session_id = summary.key.session_id;
  row.title = clean_owned(summary.title);
  row.working_dir = clean_owned(summary.working_dir);
  row.project_name = project_name_of(row.working_dir);
  row.updated_at_unix_seconds = summary.updated_at_unix_seconds;
  row.phase = std::string(kivo_tovik_protocol::session::phase_text(summary.phase));
  row.health = std::string(health_text(summary.health));
  row.preview = clean_owned(summary.preview);
  row.model = clean_owned(summary.model);
  if (!row.model && summary.usage) row.model = clean_owned(summary.usage->model);
  if (!summary.client_kind) {
    row.client_kind = "unknown";
  } else if (summary.client_kind->kind() == ClientKnown::kCustom) {
    row.client_kind = clean_owned(std::string(summary.client_kind->text())).value_or("unknown");
  } else {
    row.client_kind = std::string(summary.client_kind->text());
  }
  return row;
}

std::vector<RecentAgentSession> project_recent_sessions(std::vector<SessionSummary> summaries,
                                                        std::optional<std::uint32_t> limit) {
  std::erase_if(summaries, [](const SessionSummary& s) {
    return s.provider.kind() != Kind::kClaudeCode && s.provider.kind() != Kind::kCodex;
  });
  kivo_tovik_protocol::session_query::sort_session_summaries_by_updated_desc(summaries);
  const std::size_t count = std::min<std::size_t>(std::clamp<std::uint32_t>(limit.value_or(5), 1, 20), summaries.size());
  std::vector<RecentAgentSession> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) rows.push_back(project_recent_session(summaries[i]));
  return rows;
}

boost::asio::awaitable<base::Result<std::vector<RecentAgentSession>>> list_recent(AppHandle app,
                                                                                 std::optional<std::uint32_t> limit) {
  auto summaries = co_await load_provider_summaries(app);
  if (!summaries) co_return std::unexpected(summaries.error());
  co_return project_recent_sessions(std::move(*summaries), limit);
}

base::Result<AgentProvider> normalize_provider(std::string_view provider) {
  const std::string key = session_store::provider_key(provider);
  if (key == "claude-code") return AgentProvider(Kind::kClaudeCode);
  if (key == "codex") return AgentProvider(Kind::kCodex);
  return base::fail("Unsupported Agent provider: " + key);
}

AgentSessionConversation project_history(const AgentProvider& provider, std::string session_id, std::size_t limit,
                                         const HistorySnapshot& history) {
  AgentSessionConversation conversation;
  conversation.provider = summary_provider_key(provider);
  conversation.session_id = std::move(session_id);
  conversation.source = std::string(kivo_tovik_protocol::session_query::history_source_text(history.source));
  const std::size_t total = history.messages.size();
  const std::size_t skip = total > limit ? total - limit : 0;
  for (std::size_t i = skip; i < total; ++i) {
    const auto& message = history.messages[i];
    const std::string_view content = base::text::trim(message.text);
    if (content.empty()) continue;
    AgentSessionConversationMessage out;
    out.id = base::text::trim(message.id).empty() ? "history-" + std::to_string(i) : message.id;
    out.role = message.role == MessageRole::kUser ? "user" : "assistant";
    out.content = std::string(content);
    const std::int64_t t = message.created_at;
    if (t > 0) out.created_at_unix_ms = t < 1'000'000'000'000 ? t * 1000 : t;
    conversation.messages.push_back(std::move(out));
  }
  conversation.complete = skip == 0 && history.complete;
  return conversation;
}

boost::asio::awaitable<base::Result<AgentSessionConversation>> load(AppHandle app, std::string provider,
                                                                    std::string session_id,
                                                                    std::optional<std::uint32_t> limit) {
  auto normalized = normalize_provider(provider);
  if (!normalized) co_return std::unexpected(normalized.error());
  std::string id(base::text::trim(session_id));
  if (id.empty()) co_return base::fail(std::string("Agent session id is required"));
  if (normalized->kind() == Kind::kClaudeCode) {
    id = id.starts_with("claude-code:") ? strip_prefix(std::move(id), "claude-code:") : strip_prefix(std::move(id), "claude:");
  } else {
    id = strip_prefix(std::move(id), "codex:");
    if (!agent_integrations::is_provider_enabled(app, "codex")) {
      co_return base::fail(std::string("Codex provider is disabled"));
    }
  }
  const std::size_t count = std::clamp<std::uint32_t>(limit.value_or(40), 1, 100);
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  const AgentProvider chosen = *normalized;
  auto history = co_await facade->history(app, chosen, id);
  if (!history) co_return std::unexpected(history.error());
  co_return project_history(chosen, id, count, *history);
}

}  // namespace app_lib::agent_session_conversation::recent
