// The query model over an agent's own session files: session keys, the repository's
// source info, listing rows, filters and the listing order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_tovik_protocol/agent_surface.h"
#include "kivo_tovik_protocol/open_enum.h"
#include "kivo_tovik_protocol/session.h"

namespace kivo_tovik_protocol::session_query {

using agent_surface::AgentSurfaceKind;
using agent_surface::SessionIdentityAlias;
using session::AgentProvider;
using session::SessionPhase;

// One session within one repository; equal when all three parts are equal.
struct SessionKey {
  std::string source_id;
  std::string session_id;
  AgentProvider provider;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

enum class SourceKnown : std::uint8_t { kHookDaemon, kManagedProcess, kCloud, kAppServer, kLocalFiles, kImported, kCustom };
[[nodiscard]] std::span<const std::string_view> open_enum_names(SourceKnown) noexcept;
using SessionSourceKind = OpenEnum<SourceKnown>;

enum class ClientKnown : std::uint8_t { kCli, kDesktop, kManaged, kUnknown, kCustom };
[[nodiscard]] std::span<const std::string_view> open_enum_names(ClientKnown) noexcept;
using SessionClientKind = OpenEnum<ClientKnown>;

enum class SessionHealth : std::uint8_t { kOk, kError, kAborted, kUnavailable, kUnknown };

struct SessionSourceInfo {
  std::string id;
  std::optional<std::string> label;
  AgentProvider provider;
  SessionSourceKind kind = SourceKnown::kLocalFiles;

  // A source info without label.
  [[nodiscard]] static SessionSourceInfo make(AgentProvider provider, std::string id, SessionSourceKind kind);
  // The key of `session_id` in this source.
  [[nodiscard]] SessionKey key(std::string session_id) const;
  friend bool operator==(const SessionSourceInfo&, const SessionSourceInfo&) = default;
};

struct SessionUsageSummary {
  std::optional<std::uint64_t> count;
  std::optional<std::string> model;
  std::optional<std::string> detail;
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> total;
  friend bool operator==(const SessionUsageSummary&, const SessionUsageSummary&) = default;
};

struct SessionSummary {
  SessionKey key;
  SessionSourceInfo source;
  AgentProvider provider;
  std::optional<std::uint64_t> message_count;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::optional<SessionUsageSummary> usage;
  std::vector<SessionIdentityAlias> identity_aliases;
  std::optional<std::string> title;
  std::optional<std::string> working_dir;
  std::optional<std::string> preview;
  std::optional<std::string> model;
  std::optional<AgentSurfaceKind> surface_kind;
  std::optional<SessionClientKind> client_kind;
  std::optional<std::uint32_t> local_process_id;
  SessionPhase phase = SessionPhase::kIdle;
  SessionHealth health = SessionHealth::kUnknown;
};

struct SessionFilter {
  std::vector<AgentProvider> providers;
  std::vector<std::string> source_ids;
  std::optional<std::string> session_id;
  bool live_only = false;

  // Tests the summary's key only: provider among `providers` (or none given), source id
  // among `source_ids` (byte-wise, or none given), and the session id when one is given.
  [[nodiscard]] bool matches(const SessionSummary& summary) const;
};

// Stable sort, newest `updated_at_unix_seconds` first, rows without a time last.
void sort_session_summaries_by_updated_desc(std::vector<SessionSummary>& rows);

enum class MessageRole : std::uint8_t { kUser, kAssistant };

// One message of an agent conversation as a repository reads it: its id (the source's
// own, or one the reader derives stably), its role, its text, and its time as the
// source wrote it (normally Unix seconds; 0 when unknown). A plain value.
struct Message {
  std::string id;
  MessageRole role = MessageRole::kUser;
  std::string text;
  std::int64_t created_at = 0;
  friend bool operator==(const Message&, const Message&) = default;
};

// Where a history came from: "api", "local_file", "runtime_cache", "partial_tail",
// "unknown".
enum class HistorySource : std::uint8_t { kApi, kLocalFile, kRuntimeCache, kPartialTail, kUnknown };
[[nodiscard]] std::string_view history_source_text(HistorySource source) noexcept;

// The answer to a history request. `complete` is true when `messages` holds every
// message of the session (not only the newest ones); `path` names the file read.
struct HistorySnapshot {
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> updated_at_unix_seconds;
  SessionKey key;
  std::vector<Message> messages;
  std::optional<std::string> path;
  HistorySource source = HistorySource::kUnknown;
  bool complete = false;
};

// What a repository broadcasts: a new session (`summary`), messages appended to a
// known session (`key`, `messages`, the transcript `path` when known) or a removed
// session (`key`).
struct SessionRepositoryEvent {
  enum class Kind : std::uint8_t { kNewSession, kAppendedMessages, kRemovedSession };
  Kind kind = Kind::kNewSession;
  std::optional<SessionSummary> summary;
  std::optional<SessionKey> key;
  std::vector<Message> messages;
  std::optional<std::string> path;
};

}  // namespace kivo_tovik_protocol::session_query
