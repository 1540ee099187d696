// The local agent tables: schema, sessions, messages with their metadata, and the
// transactions that clear or delete a session.
#include "app_lib/local_agent/store.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace app_lib::local_agent::store {
namespace {

constexpr base::log::Target kLocalAgentStoreLog{"app_lib::local_agent::store"};

using base::sqlite::Connection;
using base::sqlite::Statement;
using base::sqlite::Transaction;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_agent_sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS local_agent_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  turn_id TEXT,
  status TEXT NOT NULL DEFAULT 'completed',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  FOREIGN KEY(session_id) REFERENCES local_agent_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_local_agent_messages_session_created
  ON local_agent_messages(session_id, created_at)
)sql";

constexpr std::string_view kSessionColumns = "id, title, created_at, updated_at, metadata_json";

constexpr std::string_view kListMessages =
    "SELECT id, session_id, role, content, created_at, turn_id, status, metadata_json FROM ("
    "SELECT id, session_id, role, content, created_at, turn_id, status, metadata_json "
    "FROM local_agent_messages WHERE session_id = ? ORDER BY created_at DESC LIMIT ?"
    ") ORDER BY created_at ASC";

constexpr std::string_view kCountSession = "SELECT COUNT(*) FROM local_agent_sessions WHERE id = ?";
constexpr std::string_view kDeleteMessages = "DELETE FROM local_agent_messages WHERE session_id = ?";
constexpr std::string_view kTouchSession = "UPDATE local_agent_sessions SET updated_at = ? WHERE id = ?";

[[nodiscard]] std::string new_id(std::string_view prefix) {
  std::string hex = base::Uuid::new_v4().to_string();
  std::erase(hex, '-');
  return std::string(prefix) + "_" + hex;
}

[[nodiscard]] std::string not_found(std::string_view id) { return "Local agent session not found: " + std::string(id); }

[[nodiscard]] base::Result<std::string> read_text(const Statement& row, int column) {
  auto text = row.column_text(column);
  if (!text) return std::unexpected(row_error(text.error()));
  return std::move(*text);
}

// Leases a connection, mapping a pool failure through the operation's prefix.
[[nodiscard]] base::Result<db::SqlitePool::Lease> lease(const std::shared_ptr<db::SqlitePool>& pool,
                                                      std::string_view step) {
  auto leased = pool->acquire();
  if (!leased) return base::fail(step, leased.error());
  return std::move(*leased);
}

// Whether a session row with this id exists; `step` prefixes a query failure.
[[nodiscard]] base::Result<bool> session_exists(Connection& connection, std::string_view id, std::string_view step) {
  auto count = connection.query_optional(
      kCountSession, [](const Statement& row) { return row.get<std::int64_t>(0); }, id);
  if (!count) return base::fail(step, count.error());
  return count->value_or(0) > 0;
}

}  // namespace

std::string normalize_title(std::optional<std::string_view> title) {
  if (!title) return std::string(kDefaultSessionTitle);
  const auto trimmed = base::text::trim(*title);
  return trimmed.empty() ? std::string(kDefaultSessionTitle) : std::string(trimmed);
}

base::Result<std::string> encode_message_metadata(const std::optional<LocalAgentMessagePresentation>& presentation,
                                                  const std::optional<LocalAgentWebSearchSummary>& web_search_summary) {
  if (!presentation && !web_search_summary) return std::string("{}");
  // The codec writes these records without failing; "encode local agent message
  // metadata: " has no cause to carry here.
  return base::json::encode(metadata::LocalAgentMessageMetadata{1, presentation, web_search_summary});
}

metadata::DecodedLocalAgentMessageMetadata decode_message_metadata(std::string_view text) {
  auto decoded = base::json::decode<metadata::LocalAgentMessageMetadata>(text);
  if (!decoded || decoded->schema_version != 1) return {};
  return {std::move(decoded->presentation), std::move(decoded->web_search_summary)};
}

std::string row_error(std::string_view error) { return "read local agent row: " + std::string(error); }

std::string now_rfc3339() {
  return base::time::format_rfc3339(std::chrono::system_clock::now(), base::time::SecondsFormat::auto_si,
                                    base::time::UtcMark::offset);
}

base::Result<LocalAgentSession> session_from_row(const Statement& row) {
  LocalAgentSession session;
  std::string* columns[] = {&session.id, &session.title, &session.created_at, &session.updated_at,
                            &session.metadata_json};
  for (int i = 0; i < 5; ++i) {
    auto text = read_text(row, i);
    if (!text) return std::unexpected(text.error());
    *columns[i] = std::move(*text);
  }
  return session;
}

base::Result<LocalAgentMessage> message_from_row(const Statement& row) {
  LocalAgentMessage message;
  auto metadata_text = read_text(row, 7);
  if (!metadata_text) return std::unexpected(metadata_text.error());
  auto decoded = decode_message_metadata(*metadata_text);
  message.metadata_json = std::move(*metadata_text);
  message.presentation = std::move(decoded.presentation);
  message.web_search_summary = std::move(decoded.web_search_summary);
  std::string* columns[] = {&message.id, &message.session_id, &message.role, &message.content, &message.created_at};
  for (int i = 0; i < 5; ++i) {
    auto text = read_text(row, i);
    if (!text) return std::unexpected(text.error());
    *columns[i] = std::move(*text);
  }
  auto turn = row.get<std::optional<std::string>>(5);
  if (!turn) return std::unexpected(row_error(turn.error()));
  message.turn_id = std::move(*turn);
  auto status = read_text(row, 6);
  if (!status) return std::unexpected(status.error());
  message.status = std::move(*status);
  return message;
}

base::Result<LocalAgentStore> LocalAgentStore::from_app(const AppHandle& app) {
  auto pool = db::drevan_pool(app);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return open(std::move(*pool));
}

base::Result<LocalAgentStore> LocalAgentStore::open(std::shared_ptr<db::SqlitePool> pool) {
  if (auto ensured = ensure_schema(pool); !ensured) return std::unexpected(std::move(ensured.error()));
  return LocalAgentStore(std::move(pool));
}

base::Status LocalAgentStore::ensure_schema(const std::shared_ptr<db::SqlitePool>& pool) {
  constexpr std::string_view kStep = "ensure local agent schema";
  auto connection = lease(pool, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto ran = db::run_schema(**connection, kSchema); !ran) return base::fail(kStep, ran.error());
  return {};
}

base::Result<std::optional<LocalAgentSession>> LocalAgentStore::get_session(std::string_view id) const {
  constexpr std::string_view kStep = "get local agent session";
  auto connection = lease(pool_, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  std::optional<std::string> row_failure;
  auto found = (*connection)->query_optional(
      "SELECT " + std::string(kSessionColumns) + " FROM local_agent_sessions WHERE id = ? LIMIT 1",
      [](const Statement& row) { return session_from_row(row); }, id);
  if (!found) {
    // A row that does not read carries its own message; a failed query gets the prefix.
    if (found.error().starts_with("read local agent row: ")) return std::unexpected(std::move(found.error()));
    return base::fail(kStep, found.error());
  }
  return std::move(*found);
}

base::Result<LocalAgentSession> LocalAgentStore::create_session(std::optional<std::string_view> title) const {
  constexpr std::string_view kStep = "create local agent session";
  const std::string now = now_rfc3339();
  LocalAgentSession session{new_id("las"), normalize_title(title), now, now, "{}"};
  auto connection = lease(pool_, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto inserted = (*connection)->run(
      "INSERT INTO local_agent_sessions (id, title, created_at, updated_at, metadata_json) VALUES (?, ?, ?, ?, ?)",
      session.id, session.title, session.created_at, session.updated_at, session.metadata_json);
  if (!inserted) return base::fail(kStep, inserted.error());
  return session;
}

base::Result<LocalAgentSession> LocalAgentStore::ensure_session(std::optional<std::string_view> id,
                                                                std::optional<std::string_view> title) const {
  const std::string_view trimmed = id ? base::text::trim(*id) : std::string_view{};
  if (trimmed.empty()) return create_session(title);
  auto existing = get_session(trimmed);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  constexpr std::string_view kStep = "ensure local agent session";
  const std::string now = now_rfc3339();
  LocalAgentSession session{std::string(trimmed), normalize_title(title), now, now, "{}"};
  auto connection = lease(pool_, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto inserted = (*connection)->run(
      "INSERT INTO local_agent_sessions (id, title, created_at, updated_at, metadata_json) VALUES (?, ?, ?, ?, ?)",
      session.id, session.title, session.created_at, session.updated_at, session.metadata_json);
  if (!inserted) return base::fail(kStep, inserted.error());
  return session;
}

base::Result<std::vector<LocalAgentSession>> LocalAgentStore::list_sessions() const {
  constexpr std::string_view kStep = "list local agent sessions";
  auto connection = lease(pool_, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = (*connection)->query_all(
      "SELECT " + std::string(kSessionColumns) +
          " FROM local_agent_sessions ORDER BY updated_at DESC, created_at DESC, id DESC",
      [](const Statement& row) { return session_from_row(row); });
  if (!rows) {
    if (rows.error().starts_with("read local agent row: ")) return std::unexpected(std::move(rows.error()));
    return base::fail(kStep, rows.error());
  }
  return std::move(*rows);
}

base::Result<std::vector<LocalAgentMessage>> LocalAgentStore::list_messages(std::string_view session_id,
                                                                            std::optional<std::int64_t> limit) const {
  constexpr std::string_view kStep = "list local agent messages";
  const std::int64_t max = static_cast<std::int64_t>(kMaxListedMessages);
  const std::int64_t effective = limit ? std::clamp<std::int64_t>(*limit, 1, max) : max;
  auto connection = lease(pool_, kStep);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = (*connection)->query_all(
      kListMessages, [](const Statement& row) { return message_from_row(row); }, session_id, effective);
  if (!rows) {
    if (rows.error().starts_with("read local agent row: ")) return std::unexpected(std::move(rows.error()));
    return base::fail(kStep, rows.error());
  }
  return std::move(*rows);
}

base::Result<LocalAgentSession> LocalAgentStore::clear_session(std::string_view session_id) const {
  const std::string_view id = base::text::trim(session_id);
  if (id.empty()) return base::fail("Local agent session id is empty");
  {
    auto connection = lease(pool_, "begin clear local agent session");
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto tx = Transaction::begin(**connection, Transaction::Mode::immediate);
    if (!tx) return base::fail("begin clear local agent session", tx.error());
    auto exists = session_exists(**connection, id, "find local agent session to clear");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return base::fail(not_found(id));
    if (auto deleted = (*connection)->run(kDeleteMessages, id); !deleted) {
      return base::fail("clear local agent messages", deleted.error());
    }
    if (auto touched = (*connection)->run(kTouchSession, now_rfc3339(), id); !touched) {
      return base::fail("touch cleared local agent session", touched.error());
    }
    if (auto committed = tx->commit(); !committed) return base::fail("commit clear local agent session", committed.error());
  }
  auto session = get_session(id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return base::fail(not_found(id));
  return std::move(**session);
}

base::Status LocalAgentStore::delete_session(std::string_view session_id) const {
  const std::string_view id = base::text::trim(session_id);
  if (id.empty()) return base::fail("Local agent session id is empty");
  auto connection = lease(pool_, "begin delete local agent session");
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto tx = Transaction::begin(**connection, Transaction::Mode::immediate);
  if (!tx) return base::fail("begin delete local agent session", tx.error());
  auto exists = session_exists(**connection, id, "find local agent session to delete");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return base::fail(not_found(id));
  // Messages go first, so the outcome does not lean on the cascade.
  if (auto deleted = (*connection)->run(kDeleteMessages, id); !deleted) {
    return base::fail("delete local agent session messages", deleted.error());
  }
  if (auto deleted = (*connection)->run("DELETE FROM local_agent_sessions WHERE id = ?", id); !deleted) {
    return base::fail("delete local agent session", deleted.error());
  }
  if (auto committed = tx->commit(); !committed) return base::fail("commit delete local agent session", committed.error());
  return {};
}

base::Result<LocalAgentMessage> LocalAgentStore::insert_message_with_metadata(
    std::string_view session_id, std::string_view role, std::string_view content,
    std::optional<std::string_view> turn_id, const std::optional<LocalAgentMessagePresentation>& presentation,
    const std::optional<LocalAgentWebSearchSummary>& web_search_summary) const {
  const std::string_view text = base::text::trim(content);
  if (text.empty()) return base::fail("Local agent message is empty");
  auto metadata_json = encode_message_metadata(presentation, web_search_summary);
  if (!metadata_json) return std::unexpected(std::move(metadata_json.error()));
  const std::string_view trimmed_role = base::text::trim(role);

  LocalAgentMessage message;
  message.id = new_id("lam");
  message.session_id = std::string(session_id);
  message.role = trimmed_role == "assistant" || trimmed_role == "system" ? std::string(trimmed_role) : "user";
  message.content = std::string(text);
  message.created_at = now_rfc3339();
  if (turn_id) message.turn_id = std::string(*turn_id);
  message.status = "completed";
  message.metadata_json = std::move(*metadata_json);
  message.presentation = presentation;
  message.web_search_summary = web_search_summary;

  auto connection = lease(pool_, "insert local agent message");
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto inserted = (*connection)->run(
      "INSERT INTO local_agent_messages (id, session_id, role, content, created_at, turn_id, status, metadata_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      message.id, message.session_id, message.role, message.content, message.created_at, message.turn_id,
      message.status, message.metadata_json);
  if (!inserted) return base::fail("insert local agent message", inserted.error());
  // A separate statement: the message stays stored when the touch fails, and the call
  // reports it stored (the session's order is only a little stale).
  if (auto touched = (*connection)->run(kTouchSession, now_rfc3339(), message.session_id); !touched) {
    kLocalAgentStoreLog.warn("[LocalAgent] Message stored; touch local agent session: {}", touched.error());
  }
  return message;
}

base::Result<LocalAgentMessage> LocalAgentStore::insert_presented_message(
    std::string_view session_id, std::string_view role, std::string_view content,
    std::optional<std::string_view> turn_id, const LocalAgentMessagePresentation& presentation,
    const std::optional<LocalAgentWebSearchSummary>& web_search_summary) const {
  return insert_message_with_metadata(session_id, role, content, turn_id, presentation, web_search_summary);
}

}  // namespace app_lib::local_agent::store
