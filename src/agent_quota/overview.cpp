// The agent quota overview: entries from snapshots, the unavailable reasons, the
// carry-over of a last good entry, the enablement overlay and the 300 s cache.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/agent_quota/overview.h"

#include <algorithm>

#include "app_lib/agent_integrations/config.h"
#include "app_lib/agent_runtime/facade.h"
#include "app_lib/app_handle.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::agent_quota {
namespace {

constexpr base::log::Target kOverviewLog{"app_lib::agent_quota"};
using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::agent_surface::AgentCapabilityKind;
using kivo_tovik_protocol::agent_surface::CapabilityKnown;
using kivo_tovik_protocol::quota::QuotaSource;
using Reason = AgentQuotaUnavailableReason;
using Status = AgentQuotaStatus;

base::rt::Clock& clock_of(const AppHandle& app, const AgentQuotaCache& cache) {
  return cache.clock ? *cache.clock : app.runtime().clock();
}

std::shared_ptr<AgentQuotaCache> quota_cache(const AppHandle& app) {
  if (auto cache = app.try_state<AgentQuotaCache>()) return cache;
  (void)app.manage(new_agent_quota_cache_state());
  return app.state_ptr<AgentQuotaCache>();
}

bool usable(const AgentQuotaProvider& entry) {
  return entry.enabled && entry.status == Status::kReady && (!entry.windows.empty() || entry.credits);
}

// Answers the cached overview through the enablement overlay.
AgentQuotaOverview answer(const AppHandle& app, const CachedQuotaOverview& cached) {
  return apply_current_provider_enablement(app, cached.overview);
}

boost::asio::awaitable<void> invalidate_missing_claude_snapshot_if_available(AppHandle app, AgentQuotaCache& cache) {
  auto missing = [&] {
    if (!cache.overview) return false;
    for (const auto& entry : cache.overview->overview.providers) {
      if (entry.provider == "claude-code" && entry.enabled && entry.status == Status::kUnavailable &&
          entry.unavailable_reason == Reason::kSnapshotMissing) {
        return true;
      }
    }
    return false;
  };
  bool was_missing = false;
  {
    auto read = co_await cache.lock.read();
    was_missing = missing();
  }
  if (!was_missing) co_return;
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  const AgentProvider claude(AgentProvider::Kind::kClaudeCode);
  if (!co_await facade->quota_snapshot_available(claude)) co_return;
  auto write = co_await cache.lock.write();
  if (missing()) {
    cache.generation.fetch_add(1, std::memory_order_seq_cst);
    cache.overview.reset();
  }
}

}  // namespace

std::shared_ptr<AgentQuotaCache> new_agent_quota_cache_state(std::shared_ptr<base::rt::Clock> clock) {
  return std::make_shared<AgentQuotaCache>(std::move(clock));
}

boost::asio::awaitable<void> invalidate_agent_quota_cache(AppHandle app) {
  auto cache = app.try_state<AgentQuotaCache>();
  if (!cache) co_return;
  cache->generation.fetch_add(1, std::memory_order_seq_cst);
  auto write = co_await cache->lock.write();
  cache->overview.reset();
}

std::string quota_display_name(std::string_view key) {
  if (key == "codex") return "Codex";
  if (key == "claude-code") return "Claude Code";
  return "Agent";
}

AgentQuotaWindow window_from_snapshot(const QuotaWindow& window) {
  AgentQuotaWindow out;
  out.id = window.id;
  out.title = window.title;
  out.kind = window.kind.text().empty() ? "custom" : std::string(window.kind.text());
  out.used_percent = window.used_percent;
  out.remaining_percent = window.remaining_percent;
  out.window_minutes = window.window_minutes;
  out.resets_at_unix_seconds = window.resets_at_unix_seconds;
  out.model = window.model;
  out.usage_known = window.usage_known;
  return out;
}

AgentQuotaProvider provider_from_snapshot(std::string_view key, const QuotaSnapshot& snapshot) {
  AgentQuotaProvider out;
  out.provider = std::string(key);
  out.display_name = quota_display_name(key);
  out.enabled = true;
  out.status = snapshot.credits || !snapshot.windows.empty() ? Status::kReady : Status::kEmpty;
  out.source = std::string(snapshot.source.text());
  out.updated_at_unix_seconds = snapshot.updated_at_unix_seconds;
  if (snapshot.identity) {
    out.identity = AgentQuotaIdentity{snapshot.identity->email, snapshot.identity->plan, snapshot.identity->organization};
  }
  if (snapshot.credits) {
    const auto& c = *snapshot.credits;
    out.credits = AgentQuotaCredits{c.remaining, c.balance, c.has_credits, c.unlimited, c.rate_limit_resets_available};
  }
  for (const auto& window : snapshot.windows) out.windows.push_back(window_from_snapshot(window));
  return out;
}

AgentQuotaProvider provider_unavailable(std::string_view key, bool enabled, AgentQuotaStatus status,
                                        std::optional<AgentQuotaUnavailableReason> reason,
                                        std::optional<std::string> message) {
  AgentQuotaProvider out;
  out.provider = std::string(key);
  out.display_name = quota_display_name(key);
  out.enabled = enabled;
  out.status = status;
  out.unavailable_reason = reason;
  out.message = std::move(message);
  return out;
}

std::pair<AgentQuotaOverview, std::vector<std::string>> merge_unavailable_providers(
    const std::optional<AgentQuotaOverview>& previous, const std::vector<std::string>& previously_restored,
    bool previous_recent, AgentQuotaOverview fresh) {
  std::vector<std::string> restored;
  if (!previous || !previous_recent) return {std::move(fresh), std::move(restored)};
  for (auto& entry : fresh.providers) {
    if (!entry.enabled || entry.status != Status::kUnavailable || entry.unavailable_reason != Reason::kProbeFailed) {
      continue;
    }
    if (std::find(previously_restored.begin(), previously_restored.end(), entry.provider) !=
        previously_restored.end()) {
      continue;
    }
    auto last = std::find_if(previous->providers.begin(), previous->providers.end(),
                             [&](const AgentQuotaProvider& p) { return p.provider == entry.provider && usable(p); });
    if (last == previous->providers.end()) continue;
    AgentQuotaProvider carried = *last;
    carried.message = entry.message;
    restored.push_back(entry.provider);
    entry = std::move(carried);
  }
  return {std::move(fresh), std::move(restored)};
}

AgentQuotaOverview apply_current_provider_enablement(const AppHandle& app, AgentQuotaOverview overview) {
  for (auto& entry : overview.providers) {
    if (!agent_integrations::is_provider_enabled(app, entry.provider)) {
      entry = provider_unavailable(entry.provider, false, Status::kDisabled, std::nullopt, std::string(kProviderDisabled));
    }
  }
  return overview;
}

namespace {

// How old a snapshot is on `clock` (none when it carries no time; never negative).
std::optional<std::chrono::seconds> snapshot_age(const QuotaSnapshot& snapshot, base::rt::Clock& clock) {
  if (!snapshot.updated_at_unix_seconds) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  return std::chrono::seconds(std::max<std::int64_t>(0, now - *snapshot.updated_at_unix_seconds));
}

// "42 s", "5 min", "3 h", "2 d": whole units, rounded down.
std::string describe_age(std::chrono::seconds age) {
  const auto s = age.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

// Logs a provider's failure when it differs from the last one logged.
void warn_failure(AgentQuotaCache& cache, std::string_view key, std::string_view reason) {
  auto& failures = key == "codex" ? cache.codex_failures : cache.claude_failures;
  if (failures.changed(reason)) kOverviewLog.warn("[AgentQuota] provider={} unavailable reason={}", key, reason);
}

// Any other outcome: a failure logged before is over.
void note_recovered(AgentQuotaCache& cache, std::string_view key) {
  auto& failures = key == "codex" ? cache.codex_failures : cache.claude_failures;
  if (failures.clear()) kOverviewLog.info("[AgentQuota] provider={} quota probe works again", key);
}

boost::asio::awaitable<AgentQuotaProvider> load_provider_quota_entry(AppHandle app, AgentQuotaCache& cache,
                                                                     std::string key, bool force_refresh) {
  if (!agent_integrations::is_provider_enabled(app, key)) {
    co_return provider_unavailable(key, false, Status::kDisabled, std::nullopt, std::string(kProviderDisabled));
  }
  auto facade = app.state_ptr<agent_runtime::AgentRuntimeFacade>();
  std::optional<AgentProvider> provider;
  if (key == "codex") provider = AgentProvider(AgentProvider::Kind::kCodex);
  if (key == "claude-code") provider = AgentProvider(AgentProvider::Kind::kClaudeCode);
  if (!provider) {
    co_return provider_unavailable(key, true, Status::kUnavailable, Reason::kProbeFailed,
                                   "unsupported quota provider: " + key);
  }
  const AgentProvider chosen = *provider;
  const AgentCapabilityKind query_quota = CapabilityKnown::kQueryQuota;
  auto available = co_await facade->enabled_capability_available(app, chosen, query_quota, force_refresh);
  if (!available) {
    warn_failure(cache, key, "discovery_failed");
    co_return provider_unavailable(key, true, Status::kUnavailable, Reason::kProbeFailed, std::nullopt);
  }
  bool snapshot_missing = false;
  if (key == "claude-code") snapshot_missing = !co_await facade->quota_snapshot_available(chosen);
  if (!*available) {
    co_return provider_unavailable(key, true, Status::kUnavailable, Reason::kNotInstalled, std::nullopt);
  }
  auto snapshot = co_await facade->quota(chosen);
  if (snapshot) {
    // Claude Code's status line writes its quota each time it runs; a copy older than the
    // refresh interval is no longer Claude Code's quota (its later runs failed, or none
    // ran): it is dropped, and the entry says how old it was.
    const auto age = snapshot_age(*snapshot, clock_of(app, cache));
    if (key == "claude-code" && snapshot->source.kind == QuotaSource::Kind::kStatusLine && age &&
        *age > kQuotaMaxAge) {
      warn_failure(cache, key, "stale_status_line");
      co_return provider_unavailable(key, true, Status::kUnavailable, Reason::kProbeFailed,
                                     "Claude Code's status-line quota is " + describe_age(*age) +
                                         " old, past the " + describe_age(kQuotaMaxAge) +
                                         " refresh interval; it shows again once Claude Code's status line runs");
    }
    auto entry = provider_from_snapshot(key, *snapshot);
    if (age) entry.message = "Updated " + describe_age(*age) + " ago";
    co_return entry;
  }
  Reason reason = Reason::kProbeFailed;
  if (snapshot.error().kind() == TovikError::Kind::kQuotaUnavailable) {
    reason = Reason::kUnsupportedAuthentication;
    kOverviewLog.debug("[AgentQuota] provider={} unavailable reason=unsupported_authentication", key);
  } else if (key == "claude-code" && snapshot_missing) {
    reason = Reason::kSnapshotMissing;
    kOverviewLog.debug("[AgentQuota] provider={} unavailable reason=snapshot_missing", key);
  } else {
    warn_failure(cache, key, "probe_failed");
  }
  co_return provider_unavailable(key, true, Status::kUnavailable, reason, std::nullopt);
}

}  // namespace

boost::asio::awaitable<AgentQuotaProvider> load_provider_quota(AppHandle app, std::string key, bool force_refresh) {
  auto cache = quota_cache(app);
  auto entry = co_await load_provider_quota_entry(app, *cache, key, force_refresh);
  const bool failed = entry.status == Status::kUnavailable && entry.unavailable_reason == Reason::kProbeFailed &&
                      (key == "codex" || key == "claude-code");
  if (!failed) note_recovered(*cache, key);
  co_return entry;
}

boost::asio::awaitable<AgentQuotaOverview> get_agent_quota_overview(AppHandle app, bool force_refresh) {
  auto cache = quota_cache(app);
  auto& clock = clock_of(app, *cache);
  if (!force_refresh) co_await invalidate_missing_claude_snapshot_if_available(app, *cache);
  const auto requested_at = clock.now();
  auto young = [&](const CachedQuotaOverview& cached) { return clock.now() - cached.refreshed_at < kQuotaMaxAge; };
  if (!force_refresh) {
    std::optional<CachedQuotaOverview> cached;
    {
      auto read = co_await cache->lock.read();
      cached = cache->overview;
    }
    if (cached && young(*cached)) co_return answer(app, *cached);
  }
  auto guard = co_await cache->refresh_lock.lock();
  std::optional<CachedQuotaOverview> previous;
  {
    auto read = co_await cache->lock.read();
    previous = cache->overview;
  }
  if (previous) {
    const bool reusable = previous->loaded_at >= requested_at && (!force_refresh || previous->forced);
    if (reusable || (!force_refresh && young(*previous))) co_return answer(app, *previous);
  }
  const std::uint64_t generation = cache->generation.load(std::memory_order_seq_cst);
  auto codex_task = app.runtime().spawn(load_provider_quota(app, "codex", force_refresh));
  auto claude_task = app.runtime().spawn(load_provider_quota(app, "claude-code", force_refresh));
  auto codex = co_await codex_task.join();
  auto claude = co_await claude_task.join();
  AgentQuotaOverview fresh;
  fresh.providers.push_back(codex ? std::move(*codex)
                                  : provider_unavailable("codex", true, Status::kUnavailable, Reason::kProbeFailed,
                                                         std::nullopt));
  fresh.providers.push_back(claude ? std::move(*claude)
                                   : provider_unavailable("claude-code", true, Status::kUnavailable,
                                                          Reason::kProbeFailed, std::nullopt));
  std::optional<AgentQuotaOverview> previous_overview;
  std::vector<std::string> previously_restored;
  bool previous_recent = false;
  if (previous) {
    previous_overview = previous->overview;
    previously_restored = previous->restored_providers;
    previous_recent = young(*previous);
  }
  auto [merged, restored] =
      merge_unavailable_providers(previous_overview, previously_restored, previous_recent, std::move(fresh));
  CachedQuotaOverview built;
  built.loaded_at = clock.now();
  built.refreshed_at = !restored.empty() && previous ? previous->refreshed_at : built.loaded_at;
  built.overview = std::move(merged);
  built.restored_providers = std::move(restored);
  built.forced = force_refresh;
  {
    // Checked under the write lock: an invalidation bumps the generation before it
    // takes the lock, so it either stops this store or clears it afterwards.
    auto write = co_await cache->lock.write();
    if (cache->generation.load(std::memory_order_seq_cst) == generation) cache->overview = built;
  }
  guard.unlock();
  co_return answer(app, built);
}

}  // namespace app_lib::agent_quota
