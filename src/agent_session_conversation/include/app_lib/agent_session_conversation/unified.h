// The unified agent session list: provider summaries (behind a 15 s cache refreshed in
// the background) merged with the companion's active sessions by session identity, at
// most 20 rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/agent_session_conversation/identity.h"
#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/on_change.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "base/runtime/rwlock.h"
#include "kivo_tovik_protocol/session_query.h"

namespace app_lib::agent_session_conversation::unified {

using kivo_tovik_protocol::session_query::SessionSummary;
using session_store::CompanionActiveSession;

struct UnifiedAgentSession {
  std::string provider;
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
  bool active = false;
  std::string last_active;
  std::optional<std::uint32_t> local_process_id;
  friend bool operator==(const UnifiedAgentSession&, const UnifiedAgentSession&) = default;
};

constexpr auto json_record(base::json::Tag<UnifiedAgentSession>) {
  using namespace base::json;
  using R = UnifiedAgentSession;
  return record<R>("UnifiedAgentSession", field("provider", &R::provider), field("source", &R::source),
                   field("sessionId", &R::session_id), field("title", &R::title),
                   field("projectName", &R::project_name), field("workingDir", &R::working_dir),
                   field("updatedAtUnixSeconds", &R::updated_at_unix_seconds), field("phase", &R::phase),
                   field("health", &R::health), field("preview", &R::preview), field("model", &R::model),
                   field("clientKind", &R::client_kind), field("active", &R::active),
                   field("lastActive", &R::last_active), field("localProcessId", &R::local_process_id));
}

inline constexpr std::size_t kUnifiedLimit = 20;
inline constexpr std::chrono::seconds kSummariesFresh{15};

struct CachedProviderSummaries {
  std::vector<SessionSummary> summaries;  // Codex rows, then Claude rows
  base::rt::Clock::TimePoint fetched_at;
};

// The process's summary cache (managed state). At most one load runs at a time; the
// cache lock is held only to copy or replace.
struct ProviderSummaryCache {
  // null uses the runtime's clock.
  explicit ProviderSummaryCache(std::shared_ptr<base::rt::Clock> clock_override = nullptr)
      : clock(std::move(clock_override)) {}
  std::shared_ptr<base::rt::Clock> clock;
  base::rt::AsyncMutex refresh_lock;
  base::rt::AsyncRwLock lock;
  std::optional<CachedProviderSummaries> summaries;  // guarded by `lock`
  // The last background refresh failure logged: asked again on every stale read, the same
  // failure is logged once, and once more when a refresh works again.
  base::OnChange refresh_failures;
};

// The cached summaries while under 15 s old; a stale entry is answered at once while
// one background refresh runs; no entry (or `force`) loads in the foreground, reusing a
// load that finished meanwhile. A failed load answers the last good entry, else fails.
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<SessionSummary>>> provider_summaries(AppHandle app,
                                                                                                 bool force_refresh);
// Starts a background refresh unless one runs; returns at once.
void spawn_provider_summary_refresh(const AppHandle& app);

// An active session no summary matched.
[[nodiscard]] UnifiedAgentSession project_active_only(const CompanionActiveSession& active);
// The pure merge: enabled providers' cli/desktop summaries (or any matched by an
// active session), every active session, sorted and capped at 20.
[[nodiscard]] std::vector<UnifiedAgentSession> project_unified_sessions(std::vector<CompanionActiveSession> active,
                                                                        const std::vector<SessionSummary>& summaries,
                                                                        bool codex_enabled, bool claude_enabled);
// The list the pages show; never fails (a summary failure leaves active rows only).
[[nodiscard]] boost::asio::awaitable<std::vector<UnifiedAgentSession>> list_unified(AppHandle app, bool force_refresh);

// Summaries by identity; a later summary with the same identity replaces an earlier one.
using SummaryIndex =
    std::unordered_map<identity::AgentSessionIdentity, SessionSummary, identity::AgentSessionIdentityHash>;
[[nodiscard]] SummaryIndex index_summaries_by_identity(const std::vector<SessionSummary>& summaries);

}  // namespace app_lib::agent_session_conversation::unified
