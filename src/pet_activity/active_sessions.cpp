// The companion's live session list.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/pet_activity/active_sessions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/session_store/host.h"
#include "app_lib/session_store/record_store.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::pet_activity {
namespace {

constexpr base::log::Target kDetailLog{"app_lib::pet_activity::active_session_details"};
constexpr std::size_t kWithoutDetailsLimit = 8;
constexpr auto kDetailFreshness = std::chrono::seconds(5);

using Kind = AgentProvider::Kind;
// Codex first, then Claude Code, wherever both are walked.
constexpr std::array<Kind, 2> kProviderOrder = {Kind::kCodex, Kind::kClaudeCode};

std::optional<std::string_view> provider_key(const AgentProvider& provider) {
  if (provider.kind() == Kind::kClaudeCode) return "claude-code";
  if (provider.kind() == Kind::kCodex) return "codex";
  return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool same_session(std::string_view key, std::string_view a, std::string_view b) {
  auto na = normalized_session_id(key, a);
  auto nb = normalized_session_id(key, b);
  return na && nb && *na == *nb;
}

bool live(const SessionSnapshot& snapshot) {
  return snapshot.phase != kivo_tovik_protocol::SessionPhase::kEnded && provider_key(snapshot.provider) &&
         !base::text::trim(snapshot.session_id).empty();
}

DetailCache& detail_cache(const AppHandle& app) {
  if (auto cache = app.try_state<DetailCache>()) return *cache;
  (void)app.manage(std::make_shared<DetailCache>());
  return app.state<DetailCache>();
}

}  // namespace

std::optional<std::string_view> normalized_session_id(std::string_view provider_key, std::string_view id) {
  std::string_view rest = base::text::trim(id);
  if (rest.empty()) return std::nullopt;
  if (provider_key == "codex") {
    if (starts_with(rest, "claude:") || starts_with(rest, "claude-code:")) return std::nullopt;
    if (starts_with(rest, "codex:")) rest.remove_prefix(6);
  } else if (provider_key == "claude-code") {
    if (starts_with(rest, "codex:")) return std::nullopt;
    if (starts_with(rest, "claude-code:")) {
      rest.remove_prefix(12);
    } else if (starts_with(rest, "claude:")) {
      rest.remove_prefix(7);
    }
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> project_name_from_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  // A path that ends in a separator names its last directory, as the path's components do.
  std::filesystem::path name;
  for (const auto& component : p) {
    if (!component.empty()) name = component;
  }
  const std::string text = name.string();
  if (text.empty() || text == "/" || text == "..") return std::nullopt;
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> clean_owned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> active_session_record_ids(const std::vector<SessionSnapshot>& snapshots) {
  std::set<std::string> ids;
  for (const auto& snapshot : snapshots) {
    if (!live(snapshot)) continue;
    const std::string_view key = *provider_key(snapshot.provider);
    auto normalized = normalized_session_id(key, snapshot.session_id);
    if (!normalized) continue;
    ids.emplace(base::text::trim(snapshot.session_id));
    ids.emplace(*normalized);
    ids.emplace(std::string(key) + ":" + std::string(*normalized));
    if (key == "claude-code") ids.emplace("claude:" + std::string(*normalized));
  }
  return {ids.begin(), ids.end()};
}

ActiveSessionDetail project_detail(const SessionSummary& summary) {
  ActiveSessionDetail detail;
  detail.session_id = summary.key.session_id;
  detail.working_dir = summary.working_dir;
  detail.model = summary.model;
  if (!detail.model && summary.usage) detail.model = summary.usage->model;
  detail.client_kind = summary.client_kind;
  detail.provider = summary.provider;
  detail.local_process_id = summary.local_process_id;
  return detail;
}

std::vector<CompanionActiveSession> project_active_sessions_with_details(std::vector<SessionSnapshot> snapshots,
                                                                         std::vector<SessionRecord> records,
                                                                         std::vector<ActiveSessionDetail> details) {
  std::vector<CompanionActiveSession> out;
  for (auto& snapshot : snapshots) {
    if (!live(snapshot)) continue;
    const std::string_view key = *provider_key(snapshot.provider);
    const SessionRecord* record = nullptr;
    for (const auto& r : records) {
      if (r.provider == snapshot.provider && same_session(key, r.id, snapshot.session_id)) {
        record = &r;
        break;
      }
    }
    const ActiveSessionDetail* detail = nullptr;
    for (const auto& d : details) {
      if (d.provider == snapshot.provider && same_session(key, d.session_id, snapshot.session_id)) {
        detail = &d;
        break;
      }
    }
    CompanionActiveSession session;
    session.provider = std::string(key);
    session.session_id = std::string(base::text::trim(snapshot.session_id));
    if (record) session.last_active = record->last_active;
    if (record) session.working_dir = clean_owned(record->working_dir);
    if (!session.working_dir && snapshot.terminal_context) {
      session.working_dir = clean_owned(snapshot.terminal_context->current_directory);
    }
    if (record) session.project_name = clean_owned(record->project_name);
    if (!session.project_name && session.working_dir) session.project_name = project_name_from_path(*session.working_dir);
    if (detail && detail->client_kind) {
      using Client = kivo_tovik_protocol::session_query::ClientKnown;
      if (detail->client_kind->kind() == Client::kCli) session.client_kind = CompanionSessionClientKind::cli;
      if (detail->client_kind->kind() == Client::kDesktop) session.client_kind = CompanionSessionClientKind::desktop;
    }
    if (detail) session.model = clean_owned(detail->model);
    if (!session.model && record) session.model = clean_owned(record->model);
    if (detail && detail->local_process_id) {
      session.local_process_id = detail->local_process_id;
    } else if (record && record->local_process_id) {
      session.local_process_id = record->local_process_id;
    } else if (snapshot.terminal_context) {
      session.local_process_id = snapshot.terminal_context->process_id;
    }
    out.push_back(std::move(session));
  }
  std::stable_sort(out.begin(), out.end(), [](const CompanionActiveSession& a, const CompanionActiveSession& b) {
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.session_id < b.session_id;
  });
  return out;
}

boost::asio::awaitable<ActiveSessionInputs> active_session_inputs(AppHandle app) {
  const AppHandle handle = app;
  ActiveSessionInputs inputs;
  auto slot = handle.try_state<session_store::HookDaemonSlot>();
  if (!slot) co_return inputs;
  std::shared_ptr<session_store::HookDaemon> daemon;
  {
    auto guard = co_await slot->mutex.lock();
    daemon = slot->daemon;
  }
  if (!daemon) co_return inputs;
  auto snapshots = co_await daemon->sessions();
  const bool claude = agent_integrations::is_provider_enabled(handle, "claude-code");
  const bool codex = agent_integrations::is_provider_enabled(handle, "codex");
  for (auto& snapshot : snapshots) {
    const auto kind = snapshot.provider.kind();
    if ((kind == Kind::kClaudeCode && claude) || (kind == Kind::kCodex && codex)) {
      inputs.snapshots.push_back(std::move(snapshot));
    }
  }
  auto ids = active_session_record_ids(inputs.snapshots);
  if (ids.empty()) co_return inputs;
  inputs.records = co_await session_store::list_session_records_by_ids(handle, std::move(ids));
  co_return inputs;
}

boost::asio::awaitable<std::vector<SessionSummary>> load_provider_summaries(AppHandle app,
                                                                            std::vector<AgentProvider> providers) {
  const AppHandle handle = app;
  std::vector<SessionSummary> out;
  auto& cache = detail_cache(handle);
  auto guard = co_await cache.mutex.lock();
  for (const Kind kind : kProviderOrder) {
    const bool listed = std::any_of(providers.begin(), providers.end(),
                                    [kind](const AgentProvider& p) { return p.kind() == kind; });
    const std::string_view key = kind == Kind::kCodex ? "codex" : "claude-code";
    if (!listed || !agent_integrations::is_provider_enabled(handle, key)) continue;
    auto& entry = kind == Kind::kCodex ? cache.codex : cache.claude;
    const auto now = handle.runtime().clock().now();
    if (!entry || now - entry->fetched_at >= kDetailFreshness) {
      std::vector<SessionSummary> summaries;
      base::Result<std::vector<SessionSummary>> listed_sessions = std::unexpected(std::string(
          "Agent runtime is unavailable"));
      if (auto facade = handle.try_state<agent_runtime::AgentRuntimeFacade>()) {
        listed_sessions = co_await facade->list_sessions(handle, AgentProvider(kind), false);
      }
      if (listed_sessions) {
        summaries = std::move(*listed_sessions);
      } else if (kind == Kind::kCodex) {
        kDetailLog.warn("[AgentSessions] Codex App Server list failed: {}", listed_sessions.error());
      }
      entry = DetailCache::Entry{std::move(summaries), now};
    }
    out.insert(out.end(), entry->summaries.begin(), entry->summaries.end());
  }
  co_return out;
}

boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions(AppHandle app) {
  const AppHandle handle = app;
  ActiveSessionInputs inputs = co_await active_session_inputs(handle);
  std::vector<AgentProvider> providers;
  for (const Kind kind : kProviderOrder) {
    if (std::any_of(inputs.snapshots.begin(), inputs.snapshots.end(),
                    [kind](const SessionSnapshot& s) { return s.provider.kind() == kind; })) {
      providers.emplace_back(kind);
    }
  }
  std::vector<ActiveSessionDetail> details;
  if (!providers.empty()) {
    auto summaries = co_await load_provider_summaries(handle, std::move(providers));
    for (const auto& summary : summaries) {
      auto key = provider_key(summary.provider);
      if (!key) continue;
      const bool matches = std::any_of(inputs.snapshots.begin(), inputs.snapshots.end(), [&](const SessionSnapshot& s) {
        return s.provider == summary.provider && same_session(*key, summary.key.session_id, s.session_id);
      });
      if (matches) details.push_back(project_detail(summary));
    }
  }
  co_return project_active_sessions_with_details(std::move(inputs.snapshots), std::move(inputs.records),
                                                 std::move(details));
}

boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions_without_provider_details(AppHandle app) {
  const AppHandle handle = app;
  ActiveSessionInputs inputs = co_await active_session_inputs(handle);
  auto sessions = project_active_sessions_with_details(std::move(inputs.snapshots), std::move(inputs.records), {});
  if (sessions.size() > kWithoutDetailsLimit) sessions.resize(kWithoutDetailsLimit);
  co_return sessions;
}

}  // namespace app_lib::pet_activity
