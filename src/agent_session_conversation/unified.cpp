// The unified agent session list and the provider summary cache.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_session_conversation/unified.h"

#include <algorithm>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/agent_session_conversation/recent.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_session_conversation::unified {
namespace {

constexpr base::log::Target kUnifiedLog{"app_lib::agent_session_conversation::unified"};
using Kind = kivo_tovik_protocol::AgentProvider::Kind;

std::shared_ptr<ProviderSummaryCache> summary_cache(const AppHandle& app) {
  if (auto cache = app.try_state<ProviderSummaryCache>()) return cache;
  (void)app.manage(std::make_shared<ProviderSummaryCache>());
  return app.state_ptr<ProviderSummaryCache>();
}

base::rt::Clock& clock_of(const AppHandle& app, const ProviderSummaryCache& cache) {
  return cache.clock ? *cache.clock : app.runtime().clock();
}

boost::asio::awaitable<void> background_refresh(AppHandle app, std::shared_ptr<ProviderSummaryCache> cache,
                                                base::rt::AsyncMutexGuard guard) {
  auto loaded = co_await recent::load_provider_summaries(app);
  if (!loaded) {
    if (cache->refresh_failures.changed(loaded.error())) {
      kUnifiedLog.warn("[AgentSessions] Background Provider snapshot refresh failed: {}", loaded.error());
    }
    co_return;
  }
  if (cache->refresh_failures.clear()) kUnifiedLog.info("[AgentSessions] Background Provider snapshot refresh works again");
  const auto now = clock_of(app, *cache).now();
  auto write = co_await cache->lock.write();
  cache->summaries = CachedProviderSummaries{std::move(*loaded), now};
  write.unlock();
  guard.unlock();
}

// Newest first by the sort keys of the unified list.
bool row_before(const UnifiedAgentSession& a, const UnifiedAgentSession& b) {
  if (a.active != b.active) return a.active;
  if (a.updated_at_unix_seconds != b.updated_at_unix_seconds) {
    if (!a.updated_at_unix_seconds) return false;
    if (!b.updated_at_unix_seconds) return true;
    return *a.updated_at_unix_seconds > *b.updated_at_unix_seconds;
  }
  if (a.last_active != b.last_active) return a.last_active > b.last_active;
  if (a.provider != b.provider) return a.provider < b.provider;
  return a.session_id < b.session_id;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> provider_summaries(AppHandle app,
                                                                                   bool force_refresh) {
  auto cache = summary_cache(app);
  const auto requested_at = clock_of(app, *cache).now();
  if (!force_refresh) {
    std::optional<CachedProviderSummaries> cached;
    {
      auto read = co_await cache->lock.read();
      cached = cache->summaries;
    }
    if (cached) {
      if (clock_of(app, *cache).now() - cached->fetched_at < kSummariesFresh) co_return std::move(cached->summaries);
      spawn_provider_summary_refresh(app);
      co_return std::move(cached->summaries);
    }
  }
  auto guard = co_await cache->refresh_lock.lock();
  std::optional<CachedProviderSummaries> cached;
  {
    auto read = co_await cache->lock.read();
    cached = cache->summaries;
  }
  if (cached && cached->fetched_at >= requested_at) co_return std::move(cached->summaries);
  auto loaded = co_await recent::load_provider_summaries(app);
  if (!loaded) {
    if (cached) co_return std::move(cached->summaries);
    co_return std::unexpected(loaded.error());
  }
  if (cache->refresh_failures.clear()) kUnifiedLog.info("[AgentSessions] Background Provider snapshot refresh works again");
  const auto now = clock_of(app, *cache).now();
  {
    auto write = co_await cache->lock.write();
    cache->summaries = CachedProviderSummaries{*loaded, now};
  }
  co_return std::move(*loaded);
}

void spawn_provider_summary_refresh(const AppHandle& app) {
  auto cache = summary_cache(app);
  auto guard = cache->refresh_lock.try_lock();
  if (!guard) return;
  (void)app.runtime().spawn(background_refresh(app, cache, std::move(*guard)));
}

UnifiedAgentSession project_active_only(const CompanionActiveSession& active) {
  UnifiedAgentSession row;
  row.provider = active.provider;
  row.source = "hook";
  row.session_id = active.session_id;
  row.project_name = active.project_name;
  row.working_dir = active.working_dir;
  row.phase = "active";
  row.health = "ok";
  row.model = active.model;
  row.client_kind = active.client_kind;
  row.active = true;
  row.last_active = active.last_active;
  row.local_process_id = active.local_process_id;
  return row;
}

std::vector<UnifiedAgentSession> project_unified_sessions(std::vector<CompanionActiveSession> active,
                                                          const std::vector<SessionSummary>& summaries,
                                                          bool codex_enabled, bool claude_enabled) {
  std::unordered_map<std::string, CompanionActiveSession> by_key;
  for (auto& session : active) {
    auto key = identity::canonical_session_key(session.provider, session.session_id);
    if (key) by_key.insert_or_assign(std::move(*key), std::move(session));
  }
  std::vector<UnifiedAgentSession> rows;
  for (const auto& summary : summaries) {
    std::string provider;
    if (summary.provider.kind() == Kind::kClaudeCode && claude_enabled) provider = "claude-code";
    if (summary.provider.kind() == Kind::kCodex && codex_enabled) provider = "codex";
    if (provider.empty()) continue;
    auto id = identity::AgentSessionIdentity::make(provider, summary.key.session_id);
    if (!id) continue;
    std::optional<CompanionActiveSession> matched;
    if (auto key = identity::canonical_session_key(id->provider, id->session_id)) {
      if (auto it = by_key.find(*key); it != by_key.end()) {
        matched = std::move(it->second);
        by_key.erase(it);
      }
    }
    const auto& kind = summary.client_kind;
    const bool shown_client = kind && (kind->kind() == kivo_tovik_protocol::session_query::ClientKnown::kCli ||
                                       kind->kind() == kivo_tovik_protocol::session_query::ClientKnown::kDesktop);
    if (!shown_client && !matched) continue;
    const auto recent_row = recent::project_recent_session(summary);
    UnifiedAgentSession row;
    row.provider = recent_row.provider;
    row.source = recent_row.source;
    row.session_id = recent_row.session_id;
    row.title = recent_row.title;
    row.project_name = recent_row.project_name;
    row.working_dir = recent_row.working_dir;
    row.updated_at_unix_seconds = recent_row.updated_at_unix_seconds;
    row.phase = recent_row.phase;
    row.health = recent_row.health;
    row.preview = recent_row.preview;
    row.model = recent_row.model;
    row.client_kind = recent_row.client_kind;
    row.local_process_id = summary.local_process_id;
    if (matched) {
      row.session_id = matched->session_id;
      if (row.client_kind == "unknown") row.client_kind = matched->client_kind;
      if (matched->project_name) row.project_name = matched->project_name;
      if (matched->working_dir) row.working_dir = matched->working_dir;
      if (!row.model) row.model = matched->model;
      if (matched->local_process_id) row.local_process_id = matched->local_process_id;
      row.last_active = matched->last_active;
      row.active = true;
    }
    rows.push_back(std::move(row));
  }
  for (const auto& [key, session] : by_key) rows.push_back(project_active_only(session));
  std::stable_sort(rows.begin(), rows.end(), row_before);
  if (rows.size() > kUnifiedLimit) rows.resize(kUnifiedLimit);
  return rows;
}

boost::asio::awaitable<std::vector<UnifiedAgentSession>> list_unified(AppHandle app, bool force_refresh) {
  auto load_active = [](AppHandle handle) -> boost::asio::awaitable<std::vector<CompanionActiveSession>> {
    auto pet = handle.try_state<session_store::PetCompanion>();
    if (!pet) co_return std::vector<CompanionActiveSession>{};
    co_return co_await pet->active_sessions_without_provider_details();
  };
  auto active_task = app.runtime().spawn(load_active(app));
  auto summaries = co_await provider_summaries(app, force_refresh);
  auto active = co_await active_task.join();
  if (!summaries) {
    kUnifiedLog.warn("[AgentSessions] Unified Provider snapshot unavailable: {}", summaries.error());
    summaries = std::vector<SessionSummary>{};
  }
  const bool codex = agent_integrations::is_provider_enabled(app, "codex");
  const bool claude = agent_integrations::is_provider_enabled(app, "claude-code");
  std::vector<CompanionActiveSession> sessions;
  if (active) sessions = std::move(*active);
  co_return project_unified_sessions(std::move(sessions), *summaries, codex, claude);
}

SummaryIndex index_summaries_by_identity(const std::vector<SessionSummary>& summaries) {
  SummaryIndex index;
  for (const auto& summary : summaries) {
    const std::string provider = recent::summary_provider_key(summary.provider);
    auto id = identity::AgentSessionIdentity::make(provider, summary.key.session_id);
    if (id) index.insert_or_assign(std::move(*id), summary);
  }
  return index;
}

}  // namespace app_lib::agent_session_conversation::unified
