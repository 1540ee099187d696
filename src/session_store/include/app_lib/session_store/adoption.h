// HookSessionAdoption: maps every hook event onto one identifier per session (a known
// stored record's provider-scoped id when one matches), remembers the aliases it made,
// and marks Codex title-generation sessions to be skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/agent_provider/provider.h"
#include "kivo_tovik_core/hooks/types.h"
#include "kivo_tovik_protocol/stream.h"

namespace app_lib::session_store {

using kivo_tovik_core::hooks::types::SessionEvent;
using kivo_tovik_protocol::SessionRecord;
using kivo_tovik_protocol::SessionSnapshot;

struct HookSessionAlias {
  std::string provider;  // canonical provider key
  std::string hook_session_id;
  std::string adopted_session_id;
  friend bool operator==(const HookSessionAlias&, const HookSessionAlias&) = default;
};

// The part of `session_id` that names the session within `provider`, or nothing when
// it belongs to the other provider or is empty. Claude Code drops "claude-code:" or
// else "claude:" and refuses "codex:"; Codex drops "codex:" and refuses the Claude
// prefixes; other providers keep the whole identifier.
[[nodiscard]] std::optional<std::string> provider_scoped_session_id(const AgentProvider& provider,
                                                                    std::string_view session_id);

// The session identifier an event names (the snapshot's for created and updated).
[[nodiscard]] const std::string& event_session_id(const SessionEvent& event);

// The most session snapshots adoption keeps; beyond it the least recently seen go.
inline constexpr std::size_t kMaxAdoptionSnapshots = 1024;

// A plain in-memory object owned by one task; no locks. Never fails. A session's
// snapshot and alias are let go with the event after its Ended (so that event still
// finds its provider), and the snapshots never number more than kMaxAdoptionSnapshots.
class HookSessionAdoption {
 public:
  HookSessionAdoption(std::vector<SessionRecord> known_records, std::vector<ActiveSessionDetail> known_identities);

  // The same event with its session identifier adopted (see the per-kind rules in the
  // implementation); may add snapshots, aliases, pending aliases and skipped sessions.
  [[nodiscard]] SessionEvent adopt_event(SessionEvent event);
  // The identifier at the end of the alias chain; a cycle stops where it closes.
  [[nodiscard]] std::string resolve_alias(std::string_view session_id) const;
  // The adopted identifier; may record an alias.
  [[nodiscard]] std::string adopt_session_id(const std::string& session_id);
  [[nodiscard]] bool should_skip_event(const SessionEvent& event) const;
  // The canonical provider key of the event's session, or nothing.
  [[nodiscard]] std::optional<std::string> provider_for_event(const SessionEvent& event) const;

  // The aliases made since the last call, in order; the list is emptied.
  [[nodiscard]] std::vector<HookSessionAlias> take_pending_aliases();
  // Forgets a skipped session (its ended event was seen).
  void unskip(const std::string& session_id) { skipped_sessions_.erase(session_id); }

  [[nodiscard]] const std::unordered_map<std::string, std::string>& aliases() const noexcept { return aliases_; }
  [[nodiscard]] const std::unordered_set<std::string>& skipped_sessions() const noexcept { return skipped_sessions_; }
  [[nodiscard]] bool has_snapshot(const std::string& session_id) const { return snapshots_.contains(session_id); }
  [[nodiscard]] std::size_t snapshot_count() const noexcept { return snapshots_.size(); }
  // For tests: an alias made by hand.
  void set_alias(std::string from, std::string to) { aliases_[std::move(from)] = std::move(to); }

 private:
  [[nodiscard]] bool is_codex_session(const std::string& session_id) const;
  void keep_snapshot(const SessionSnapshot& snapshot, const std::string& id);
  void forget_ended();

  std::vector<SessionRecord> known_records_;
  std::vector<ActiveSessionDetail> known_identities_;
  std::vector<HookSessionAlias> pending_aliases_;
  std::unordered_map<std::string, std::string> aliases_;
  std::unordered_set<std::string> skipped_sessions_;
  std::unordered_map<std::string, SessionSnapshot> snapshots_;
  std::unordered_map<std::string, std::uint64_t> seen_at_;  // per snapshot, by `seen_`
  std::uint64_t seen_ = 0;
  std::vector<std::string> ended_;  // identifiers whose Ended went out last
};

}  // namespace app_lib::session_store
