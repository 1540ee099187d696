// The observed-session listing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_session_conversation/observed_listing.h"

#include <algorithm>
#include <filesystem>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_session_conversation/recent.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::agent_session_conversation::observed {
namespace {

constexpr base::log::Target kObservedListingLog{"app_lib::agent_session_conversation::observed"};

std::optional<std::string> last_component(const std::string& dir) {
  std::string_view path = dir;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string name = std::filesystem::path(path).filename().string();
  auto trimmed = recent::clean_owned(name);
  if (trimmed && *trimmed == "/") return std::nullopt;
  return trimmed;
}

}  // namespace

UnifiedAgentSession project_observed_session(const ObservedAgentSession& session,
                                             const std::optional<SessionSummary>& summary) {
  std::optional<recent::RecentAgentSession> row;
  if (summary) row = recent::project_recent_session(*summary);
  UnifiedAgentSession out;
  out.provider = session.identity.provider;
  out.source = row ? row->source : "hook";
  out.session_id = session.session_id;
  if (row) out.title = row->title;
  std::optional<std::string> terminal_dir;
  if (session.terminal) terminal_dir = recent::clean_owned(session.terminal->current_directory);
  out.working_dir = terminal_dir ? terminal_dir : (row ? row->working_dir : std::nullopt);
  std::optional<std::string> from_dir;
  if (out.working_dir) from_dir = last_component(*out.working_dir);
  out.project_name = from_dir ? from_dir : (row ? row->project_name : std::nullopt);
  if (row) {
    out.updated_at_unix_seconds = row->updated_at_unix_seconds;
    out.phase = row->phase;
    out.health = row->health;
    out.preview = row->preview;
    out.model = row->model;
    out.client_kind = row->client_kind;
  } else {
    out.phase = std::string(kivo_tovik_protocol::session::phase_text(session.phase));
    out.health = "ok";
    out.client_kind = "unknown";
  }
  out.active = session.phase != SessionPhase::kEnded;
  out.last_active = std::to_string(session.observed_at);
  if (session.terminal && session.terminal->process_id) {
    out.local_process_id = session.terminal->process_id;
  } else if (summary) {
    out.local_process_id = summary->local_process_id;
  }
  return out;
}

std::vector<UnifiedAgentSession> project_observed_sessions(std::vector<ObservedAgentSession> sessions,
                                                           const std::vector<SessionSummary>& summaries,
                                                           bool codex_enabled, bool claude_enabled) {
  const auto index = unified::index_summaries_by_identity(summaries);
  std::erase_if(sessions, [&](const ObservedAgentSession& s) {
    return !((s.identity.provider == "codex" && codex_enabled) ||
             (s.identity.provider == "claude-code" && claude_enabled));
  });
  std::stable_sort(sessions.begin(), sessions.end(), [](const ObservedAgentSession& a, const ObservedAgentSession& b) {
    const bool a_ended = a.phase == SessionPhase::kEnded;
    const bool b_ended = b.phase == SessionPhase::kEnded;
    if (a_ended != b_ended) return !a_ended;
    if (a.last_sequence != b.last_sequence) return a.last_sequence > b.last_sequence;
    if (a.identity.provider != b.identity.provider) return a.identity.provider < b.identity.provider;
    return a.identity.session_id < b.identity.session_id;
  });
  if (sessions.size() > unified::kUnifiedLimit) sessions.resize(unified::kUnifiedLimit);
  std::vector<UnifiedAgentSession> rows;
  rows.reserve(sessions.size());
  for (const auto& session : sessions) {
    std::optional<SessionSummary> summary;
    if (auto it = index.find(session.identity); it != index.end()) summary = it->second;
    rows.push_back(project_observed_session(session, summary));
  }
  return rows;
}

boost::asio::awaitable<std::vector<UnifiedAgentSession>> list_observed(AppHandle app, bool force_refresh) {
  if (!app.try_state<ObservedAgentSessionsState>()) co_return std::vector<UnifiedAgentSession>{};
  auto sessions = co_await snapshot_observed_sessions(app);
  if (sessions.empty()) co_return std::vector<UnifiedAgentSession>{};
  auto summaries = co_await unified::provider_summaries(app, force_refresh);
  if (!summaries) {
    kObservedListingLog.warn("[AgentSessions] Observed Provider enrichment unavailable: {}", summaries.error());
    summaries = std::vector<SessionSummary>{};
  }
  const bool codex = agent_integrations::is_provider_enabled(app, "codex");
  const bool claude = agent_integrations::is_provider_enabled(app, "claude-code");
  co_return project_observed_sessions(std::move(sessions), *summaries, codex, claude);
}

}  // namespace app_lib::agent_session_conversation::observed
