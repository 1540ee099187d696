// The local agent store: sessions and their messages in two tables of drevan.db over the
// shared connection pool, with the message metadata (presentation and web-search
// summary) kept as compact JSON beside each message.
// The store takes no lock and keeps no state but the pool handle. Every call blocks
// (SQLite I/O, up to the pool's wait for a connection): async callers run it on the
// runtime's blocking pool. Callers hold the session guards (engine.h) around clears,
// deletes and a turn's writes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/db.h"
#include "app_lib/local_agent/types.h"
#include "base/error.h"

namespace app_lib::local_agent::store {

inline constexpr std::string_view kDefaultSessionTitle = "Smart Assistant";
inline constexpr std::size_t kMaxListedMessages = 500;

namespace metadata {

// The metadata object of a message: {"schemaVersion":1,"presentation":...,
// "webSearchSummary":...}; the last two left out when absent.
struct LocalAgentMessageMetadata {
  std::uint8_t schema_version = 1;
  std::optional<LocalAgentMessagePresentation> presentation{};
  std::optional<LocalAgentWebSearchSummary> web_search_summary{};
};
constexpr auto json_record(base::json::Tag<LocalAgentMessageMetadata>) {
  using namespace base::json;
  using M = LocalAgentMessageMetadata;
  return record<M>("LocalAgentMessageMetadata", field("schemaVersion", &M::schema_version),
                   field("presentation", &M::presentation).skip_if_none(),
                   field("webSearchSummary", &M::web_search_summary).skip_if_none());
}

struct DecodedLocalAgentMessageMetadata {
  std::optional<LocalAgentMessagePresentation> presentation{};
  std::optional<LocalAgentWebSearchSummary> web_search_summary{};
  friend bool operator==(const DecodedLocalAgentMessageMetadata&, const DecodedLocalAgentMessageMetadata&) = default;
};

}  // namespace metadata

// Absent, or blank after trimming, gives "Smart Assistant"; otherwise the trimmed title.
[[nodiscard]] std::string normalize_title(std::optional<std::string_view> title);

// "{}" when both are absent, else the compact metadata object. Error: "encode local
// agent message metadata: ...".
[[nodiscard]] base::Result<std::string> encode_message_metadata(
    const std::optional<LocalAgentMessagePresentation>& presentation,
    const std::optional<LocalAgentWebSearchSummary>& web_search_summary);

// Never fails: text that is not the metadata object (also "{}"), or of another schema
// version, gives neither part.
[[nodiscard]] metadata::DecodedLocalAgentMessageMetadata decode_message_metadata(std::string_view text);

// "read local agent row: " followed by the column error.
[[nodiscard]] std::string row_error(std::string_view error);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string now_rfc3339();

class LocalAgentStore {
 public:
  // The shared pool (its errors unchanged), then open.
  [[nodiscard]] static base::Result<LocalAgentStore> from_app(const AppHandle& app);
  // ensure_schema, then the store on `pool`.
  [[nodiscard]] static base::Result<LocalAgentStore> open(std::shared_ptr<db::SqlitePool> pool);
  // The two tables and the index, each IF NOT EXISTS. Error: "ensure local agent schema: ...".
  [[nodiscard]] static base::Status ensure_schema(const std::shared_ptr<db::SqlitePool>& pool);

  // The session with exactly this id, or nothing. Error: "get local agent session: ...".
  [[nodiscard]] base::Result<std::optional<LocalAgentSession>> get_session(std::string_view id) const;
  // A new "las_" session. Error: "create local agent session: ...".
  [[nodiscard]] base::Result<LocalAgentSession> create_session(std::optional<std::string_view> title) const;
  // The session of the trimmed id, created with that id when missing (its title is
  // never changed); a missing or blank id creates a "las_" session.
  [[nodiscard]] base::Result<LocalAgentSession> ensure_session(std::optional<std::string_view> id,
                                                               std::optional<std::string_view> title) const;
  // Every session, the latest change first.
  [[nodiscard]] base::Result<std::vector<LocalAgentSession>> list_sessions() const;
  // The newest `limit` messages (absent 500, clamped to 1..500) of the session, oldest first.
  [[nodiscard]] base::Result<std::vector<LocalAgentMessage>> list_messages(std::string_view session_id,
                                                                          std::optional<std::int64_t> limit) const;
  // Removes the messages and touches the session in one transaction; the session after it.
  [[nodiscard]] base::Result<LocalAgentSession> clear_session(std::string_view session_id) const;
  // Removes the messages and the session in one transaction.
  [[nodiscard]] base::Status delete_session(std::string_view session_id) const;
  // Stores one message (content trimmed, role "assistant", "system" or "user") and then
  // touches its session; the stored record.
  [[nodiscard]] base::Result<LocalAgentMessage> insert_message_with_metadata(
      std::string_view session_id, std::string_view role, std::string_view content,
      std::optional<std::string_view> turn_id, const std::optional<LocalAgentMessagePresentation>& presentation,
      const std::optional<LocalAgentWebSearchSummary>& web_search_summary) const;
  [[nodiscard]] base::Result<LocalAgentMessage> insert_presented_message(
      std::string_view session_id, std::string_view role, std::string_view content,
      std::optional<std::string_view> turn_id, const LocalAgentMessagePresentation& presentation,
      const std::optional<LocalAgentWebSearchSummary>& web_search_summary) const;

  [[nodiscard]] const std::shared_ptr<db::SqlitePool>& pool() const noexcept { return pool_; }

 private:
  explicit LocalAgentStore(std::shared_ptr<db::SqlitePool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<db::SqlitePool> pool_;
};

// One row of (id, title, created_at, updated_at, metadata_json), and of (id, session_id,
// role, content, created_at, turn_id, status, metadata_json).
[[nodiscard]] base::Result<LocalAgentSession> session_from_row(const base::sqlite::Statement& row);
[[nodiscard]] base::Result<LocalAgentMessage> message_from_row(const base::sqlite::Statement& row);

}  // namespace app_lib::local_agent::store
