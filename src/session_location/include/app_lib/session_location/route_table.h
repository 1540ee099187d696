// The session route table: what the hooks taught about each agent session's terminal,
// kept in one process-wide map under route keys ("<provider key>:<session>"), merged
// field by field from every snapshot, copied under adopted identifiers and looked up
// under every spelling of a session identifier.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "kivo_tovik_protocol/hook.h"

namespace app_lib::session_location {

using kivo_tovik_protocol::SessionSnapshot;
using kivo_tovik_protocol::TerminalContext;

// The most routes the table keeps; beyond it the least recently bound or aliased go.
inline constexpr std::size_t kMaxSessionRoutes = 1024;

// A copy of one table entry.
struct SessionRoute {
  std::optional<TerminalContext> terminal_context;
  friend bool operator==(const SessionRoute&, const SessionRoute&) = default;
};

// provider_key of the trimmed provider, ":", the trimmed session identifier.
[[nodiscard]] std::string route_key(std::string_view provider, std::string_view session_id);

// The identifier without one leading provider prefix of its own provider ("codex:" for
// Codex; "claude-code:" or else "claude:" for Claude Code); nothing for an unrouted
// provider, a blank identifier, one of the other provider, or an empty remainder.
[[nodiscard]] std::optional<std::string> strip_session_provider_prefix(std::string_view provider,
                                                                      std::string_view session_id);

// Every key the session may be stored under, in order, without duplicates: the trimmed
// identifier, the bare one, then the bare one with each prefix of its provider.
[[nodiscard]] std::vector<std::string> route_key_variants(std::string_view provider, std::string_view session_id);

// Creates the entry for `key` or merges `incoming` into it field by field: present
// values replace, a non-empty integration list replaces, the tmux and cmux flags only
// ever get set, the identity of the first context is kept. `tmux_server_pid` is
// replaced when the incoming one names a different server whose process exists, so a
// session resumed under a new tmux server is followed; a dead one never replaces it.
void merge_session_route(std::string_view key, std::optional<TerminalContext> incoming);

// The project name of a session record: the working directory's last component (a
// trailing separator ignored); nothing for the root, a path ending in "..", a name that
// is blank or not valid UTF-8. Kept untrimmed.
[[nodiscard]] std::optional<std::string> project_name_of(const std::string& dir);

// Records one hook snapshot of a Claude Code or Codex session: its route (with the
// terminal's integrations resolved when the snapshot lists none), the upsert of its
// session record when the store is managed, and the pet focus for a working phase.
// Never fails; other providers and blank identifiers record nothing.
void bind_hook_snapshot(const AppHandle& app, const SessionSnapshot& snapshot);

// Makes the route of `source` also available under `alias` (same provider). Nothing
// when a text is blank, the two are equal, or `source` has no route.
void alias_hook_session_route(std::string_view provider, std::string_view source, std::string_view alias);

// The route stored under any spelling of the session, or nothing (logged with the
// variants tried and the table size).
[[nodiscard]] std::optional<SessionRoute> find_session_route(std::string_view provider, std::string_view session_id);

// Removes the session's route under every spelling (route_key_variants); how many
// entries went.
std::size_t forget_session_route(std::string_view provider, std::string_view session_id);

// A Claude Code or Codex session ended (its SessionEnd, or the daemon let it go): its
// route goes. Answers the session's identifier as its record knows it, or nothing for
// other providers and blank identifiers.
std::optional<std::string> end_hook_session(std::string_view provider, std::string_view session_id);

// Entries in the table now.
[[nodiscard]] std::size_t session_route_count();

// Whether a process with this id exists (signal 0; a process of another user counts).
[[nodiscard]] bool process_exists(std::uint32_t pid);

}  // namespace app_lib::session_location
