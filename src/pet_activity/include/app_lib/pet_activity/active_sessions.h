// The live agent sessions the companion lists: the hook daemon's sessions of enabled
// Claude Code and Codex integrations, enriched with their stored session records and,
// in the full form, with the providers' own listings; newest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/json/codec.h"
#include "base/runtime/mutex.h"
#include "kivo_tovik_protocol/hook.h"
#include "kivo_tovik_protocol/session_query.h"
#include "kivo_tovik_protocol/stream.h"

namespace app_lib::pet_activity {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::SessionRecord;
using kivo_tovik_protocol::SessionSnapshot;
using kivo_tovik_protocol::session_query::SessionSummary;

enum class CompanionSessionClientKind { desktop, cli, unknown };
constexpr auto json_enum(base::json::Tag<CompanionSessionClientKind>) {
  using namespace base::json;
  using K = CompanionSessionClientKind;
  return enumeration<K>("CompanionSessionClientKind", enumerator(K::desktop, "desktop"), enumerator(K::cli, "cli"),
                        enumerator(K::unknown, "unknown"));
}

struct CompanionActiveSession {
  std::string provider;
  std::string session_id;
  std::string status = "active";
  std::string last_active;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  CompanionSessionClientKind client_kind = CompanionSessionClientKind::unknown;
  std::optional<std::string> model;
  std::optional<std::uint32_t> local_process_id;
  friend bool operator==(const CompanionActiveSession&, const CompanionActiveSession&) = default;
};
constexpr auto json_record(base::json::Tag<CompanionActiveSession>) {
  using namespace base::json;
  using S = CompanionActiveSession;
  return record<S>("CompanionActiveSession", field("provider", &S::provider), field("sessionId", &S::session_id),
                   field("status", &S::status), field("lastActive", &S::last_active),
                   field("projectName", &S::project_name).skip_if_none().defaulted(),
                   field("workingDir", &S::working_dir).skip_if_none().defaulted(),
                   field("clientKind", &S::client_kind),
                   field("model", &S::model).skip_if_none().defaulted(),
                   field("localProcessId", &S::local_process_id).skip_if_none().defaulted());
}

// One provider session summary as the list uses it.
struct ActiveSessionDetail {
  std::string session_id;
  std::optional<std::string> working_dir;
  std::optional<std::string> model;
  std::optional<kivo_tovik_protocol::session_query::SessionClientKind> client_kind;
  AgentProvider provider;
  std::optional<std::uint32_t> local_process_id;
};

// The providers' summaries of the last 5 s, per provider. Managed state (created on first
// use); the lock is held across a listing, so concurrent callers reuse its result.
struct DetailCache {
  struct Entry {
    std::vector<SessionSummary> summaries;
    std::chrono::steady_clock::time_point fetched_at;
  };
  base::rt::AsyncMutex mutex;
  std::optional<Entry> codex;   // guarded by `mutex`
  std::optional<Entry> claude;  // guarded by `mutex`
};

struct ActiveSessionInputs {
  std::vector<SessionSnapshot> snapshots;
  std::vector<SessionRecord> records;
};

// The id without its own provider's prefix ("codex:" or "claude-code:"/"claude:"),
// trimmed; none when blank, of the other provider, or the provider key is neither.
[[nodiscard]] std::optional<std::string_view> normalized_session_id(std::string_view provider_key,
                                                                    std::string_view id);
[[nodiscard]] std::optional<std::string> project_name_from_path(std::string_view path);
[[nodiscard]] std::optional<std::string> clean_owned(const std::optional<std::string>& text);
// The distinct record ids to look up for the live snapshots, in ascending byte order.
[[nodiscard]] std::vector<std::string> active_session_record_ids(const std::vector<SessionSnapshot>& snapshots);
[[nodiscard]] ActiveSessionDetail project_detail(const SessionSummary& summary);
[[nodiscard]] std::vector<CompanionActiveSession> project_active_sessions_with_details(
    std::vector<SessionSnapshot> snapshots, std::vector<SessionRecord> records,
    std::vector<ActiveSessionDetail> details);

// The hook daemon's live Claude and Codex snapshots of enabled integrations and their
// records; never fails (no daemon: nothing; a database failure: no records).
[[nodiscard]] boost::asio::awaitable<ActiveSessionInputs> active_session_inputs(AppHandle app);
// The summaries of Codex and then Claude Code, each when listed in `providers` and
// enabled, from the 5 s cache or the agent runtime's listing (a failure counts as none).
[[nodiscard]] boost::asio::awaitable<std::vector<SessionSummary>> load_provider_summaries(
    AppHandle app, std::vector<AgentProvider> providers);
// The full list (with provider details).
[[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions(AppHandle app);
// The list without provider details.
[[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions_without_provider_details(
    AppHandle app);

}  // namespace app_lib::pet_activity
