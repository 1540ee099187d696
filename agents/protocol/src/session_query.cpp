// Session query helpers: source info, filter matching and the listing order.
#include "kivo_tovik_protocol/session_query.h"

#include <algorithm>
#include <array>

namespace kivo_tovik_protocol::session_query {

namespace {
constexpr std::array<std::string_view, 6> kSourceNames = {"hook_daemon", "managed_process", "cloud",
                                                          "app_server",  "local_files",     "imported"};
constexpr std::array<std::string_view, 4> kClientNames = {"cli", "desktop", "managed", "unknown"};
constexpr std::array<std::string_view, 5> kHistorySourceNames = {"api", "local_file", "runtime_cache", "partial_tail",
                                                                 "unknown"};
}  // namespace

std::string_view history_source_text(HistorySource source) noexcept {
  return kHistorySourceNames[static_cast<std::size_t>(source)];
}

std::span<const std::string_view> open_enum_names(SourceKnown) noexcept { return kSourceNames; }
std::span<const std::string_view> open_enum_names(ClientKnown) noexcept { return kClientNames; }

SessionSourceInfo SessionSourceInfo::make(AgentProvider provider, std::string id, SessionSourceKind kind) {
  return SessionSourceInfo{std::move(id), std::nullopt, std::move(provider), std::move(kind)};
}

SessionKey SessionSourceInfo::key(std::string session_id) const { return SessionKey{id, std::move(session_id), provider}; }

bool SessionFilter::matches(const SessionSummary& summary) const {
  const auto& key = summary.key;
  if (!providers.empty() && std::find(providers.begin(), providers.end(), key.provider) == providers.end()) return false;
  if (!source_ids.empty() && std::find(source_ids.begin(), source_ids.end(), key.source_id) == source_ids.end()) {
    return false;
  }
  return !session_id || *session_id == key.session_id;
}

void sort_session_summaries_by_updated_desc(std::vector<SessionSummary>& rows) {
  if (rows.size() < 2) return;
  std::stable_sort(rows.begin(), rows.end(), [](const SessionSummary& a, const SessionSummary& b) {
    if (!a.updated_at_unix_seconds) return false;
    if (!b.updated_at_unix_seconds) return true;
    return *a.updated_at_unix_seconds > *b.updated_at_unix_seconds;
  });
}

}  // namespace kivo_tovik_protocol::session_query
