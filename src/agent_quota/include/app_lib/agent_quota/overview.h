// The quota overview of the coding agents (Codex, then Claude Code): one entry per
// provider with its status, the reason quota is unavailable, the account, credits and
// windows; built from the providers' probes and cached for 300 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"
#include "base/on_change.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "base/runtime/rwlock.h"
#include "kivo_tovik_protocol/quota.h"

namespace app_lib::agent_quota {

using kivo_tovik_protocol::quota::QuotaSnapshot;
using kivo_tovik_protocol::quota::QuotaWindow;

enum class AgentQuotaStatus : std::uint8_t { kDisabled, kReady, kEmpty, kUnavailable };
enum class AgentQuotaUnavailableReason : std::uint8_t {
  kNotInstalled, kSnapshotMissing, kUnsupportedAuthentication, kProbeFailed,
};

constexpr auto json_enum(base::json::Tag<AgentQuotaStatus>) {
  using namespace base::json;
  using S = AgentQuotaStatus;
  return enumeration<S>("AgentQuotaStatus", enumerator(S::kDisabled, "disabled"), enumerator(S::kReady, "ready"),
                        enumerator(S::kEmpty, "empty"), enumerator(S::kUnavailable, "unavailable"));
}
constexpr auto json_enum(base::json::Tag<AgentQuotaUnavailableReason>) {
  using namespace base::json;
  using R = AgentQuotaUnavailableReason;
  return enumeration<R>("AgentQuotaUnavailableReason", enumerator(R::kNotInstalled, "not_installed"),
                        enumerator(R::kSnapshotMissing, "snapshot_missing"),
                        enumerator(R::kUnsupportedAuthentication, "unsupported_authentication"),
                        enumerator(R::kProbeFailed, "probe_failed"));
}

struct AgentQuotaIdentity {
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> organization;
  friend bool operator==(const AgentQuotaIdentity&, const AgentQuotaIdentity&) = default;
};

struct AgentQuotaCredits {
  std::optional<double> remaining;
  std::optional<std::string> balance;
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::uint32_t> rate_limit_resets_available;
  friend bool operator==(const AgentQuotaCredits&, const AgentQuotaCredits&) = default;
};

struct AgentQuotaWindow {
  std::string id;
  std::string title;
  std::string kind;
  std::optional<double> used_percent;
  std::optional<double> remaining_percent;
  std::optional<std::uint32_t> window_minutes;
  std::optional<std::int64_t> resets_at_unix_seconds;
  std::optional<std::string> model;
  bool usage_known = true;
  friend bool operator==(const AgentQuotaWindow&, const AgentQuotaWindow&) = default;
};

struct AgentQuotaProvider {
  std::string provider;
  std::string display_name;
  bool enabled = false;
  AgentQuotaStatus status = AgentQuotaStatus::kUnavailable;
  std::optional<AgentQuotaUnavailableReason> unavailable_reason;
  std::optional<std::string> message;
  std::optional<std::string> source;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::optional<AgentQuotaIdentity> identity;
  std::optional<AgentQuotaCredits> credits;
  std::vector<AgentQuotaWindow> windows;
  friend bool operator==(const AgentQuotaProvider&, const AgentQuotaProvider&) = default;
};

struct AgentQuotaOverview {
  std::vector<AgentQuotaProvider> providers;
  friend bool operator==(const AgentQuotaOverview&, const AgentQuotaOverview&) = default;
};

constexpr auto json_record(base::json::Tag<AgentQuotaIdentity>) {
  using namespace base::json;
  using R = AgentQuotaIdentity;
  return record<R>("AgentQuotaIdentity", field("email", &R::email), field("plan", &R::plan),
                   field("organization", &R::organization));
}
constexpr auto json_record(base::json::Tag<AgentQuotaCredits>) {
  using namespace base::json;
  using R = AgentQuotaCredits;
  return record<R>("AgentQuotaCredits", field("remaining", &R::remaining), field("balance", &R::balance),
                   field("hasCredits", &R::has_credits), field("unlimited", &R::unlimited),
                   field("rateLimitResetsAvailable", &R::rate_limit_resets_available));
}
constexpr auto json_record(base::json::Tag<AgentQuotaWindow>) {
  using namespace base::json;
  using R = AgentQuotaWindow;
  return record<R>("AgentQuotaWindow", field("id", &R::id), field("title", &R::title), field("kind", &R::kind),
                   field("usedPercent", &R::used_percent), field("remainingPercent", &R::remaining_percent),
                   field("windowMinutes", &R::window_minutes),
                   field("resetsAtUnixSeconds", &R::resets_at_unix_seconds), field("model", &R::model),
                   field("usageKnown", &R::usage_known));
}
constexpr auto json_record(base::json::Tag<AgentQuotaProvider>) {
  using namespace base::json;
  using R = AgentQuotaProvider;
  return record<R>("AgentQuotaProvider", field("provider", &R::provider), field("displayName", &R::display_name),
                   field("enabled", &R::enabled), field("status", &R::status),
                   field("unavailableReason", &R::unavailable_reason), field("message", &R::message),
                   field("source", &R::source), field("updatedAtUnixSeconds", &R::updated_at_unix_seconds),
                   field("identity", &R::identity), field("credits", &R::credits), field("windows", &R::windows));
}
constexpr auto json_record(base::json::Tag<AgentQuotaOverview>) {
  using namespace base::json;
  using R = AgentQuotaOverview;
  return record<R>("AgentQuotaOverview", field("providers", &R::providers));
}

inline constexpr std::chrono::seconds kQuotaMaxAge{300};
inline constexpr std::string_view kProviderDisabled = "Agent provider is disabled";

struct CachedQuotaOverview {
  AgentQuotaOverview overview;  // before the enablement overlay
  std::vector<std::string> restored_providers;
  base::rt::Clock::TimePoint loaded_at;
  base::rt::Clock::TimePoint refreshed_at;
  bool forced = false;
};

// The shared quota cache (managed state). Builds are serialised by `refresh_lock`;
// every invalidation bumps `generation`, so a build that began before it is not stored.
struct AgentQuotaCache {
  // null uses the runtime's clock.
  explicit AgentQuotaCache(std::shared_ptr<base::rt::Clock> clock_override = nullptr)
      : clock(std::move(clock_override)) {}
  std::shared_ptr<base::rt::Clock> clock;
  base::rt::AsyncRwLock lock;
  std::optional<CachedQuotaOverview> overview;  // guarded by `lock`
  base::rt::AsyncMutex refresh_lock;
  std::atomic<std::uint64_t> generation{0};
  // The last failure logged per provider: a page that asks again and again while a probe
  // keeps failing the same way gets one line, and one when it works again.
  base::OnChange codex_failures;
  base::OnChange claude_failures;
};

[[nodiscard]] std::shared_ptr<AgentQuotaCache> new_agent_quota_cache_state(
    std::shared_ptr<base::rt::Clock> clock = nullptr);
// Empties the managed cache and stops builds under way from storing; nothing when none
// is managed.
boost::asio::awaitable<void> invalidate_agent_quota_cache(AppHandle app);

// "Codex", "Claude Code", else "Agent".
[[nodiscard]] std::string quota_display_name(std::string_view key);
[[nodiscard]] AgentQuotaWindow window_from_snapshot(const QuotaWindow& window);
[[nodiscard]] AgentQuotaProvider provider_from_snapshot(std::string_view key, const QuotaSnapshot& snapshot);
[[nodiscard]] AgentQuotaProvider provider_unavailable(std::string_view key, bool enabled, AgentQuotaStatus status,
                                                      std::optional<AgentQuotaUnavailableReason> reason,
                                                      std::optional<std::string> message);
// Replaces fresh probe failures by the previous build's ready entry, once: an entry
// carried over by the previous build is never carried again. Returns the merged
// overview and the keys restored now.
[[nodiscard]] std::pair<AgentQuotaOverview, std::vector<std::string>> merge_unavailable_providers(
    const std::optional<AgentQuotaOverview>& previous, const std::vector<std::string>& previously_restored,
    bool previous_recent, AgentQuotaOverview fresh);
// Entries of disabled providers become "disabled".
[[nodiscard]] AgentQuotaOverview apply_current_provider_enablement(const AppHandle& app, AgentQuotaOverview overview);
// One provider's entry with the checks that say why quota is unavailable; never fails.
[[nodiscard]] boost::asio::awaitable<AgentQuotaProvider> load_provider_quota(AppHandle app, std::string key,
                                                                            bool force_refresh);
// The overview, cached for 300 s unless forced; never fails.
[[nodiscard]] boost::asio::awaitable<AgentQuotaOverview> get_agent_quota_overview(AppHandle app, bool force_refresh);

}  // namespace app_lib::agent_quota
