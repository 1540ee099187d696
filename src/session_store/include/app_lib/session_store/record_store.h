// The session record store over the table `session_records` of drevan.db: one row per
// agent session seen through the hook path, its whole record kept as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "kivo_tovik_core/active/store.h"

namespace app_lib::session_store {

using kivo_tovik_core::active::store::SessionRecordStore;
using kivo_tovik_protocol::SessionRecord;
using kivo_tovik_protocol::SessionStatus;

// Reaches the shared pool through the application handle on every call (the table and
// its index are asserted before each statement); no cache. Statements run on the
// runtime's blocking pool. No operation fails towards its caller: a pool, schema or
// query failure answers empty, nothing or false silently; only a failed upsert
// statement is logged. A row whose JSON no longer decodes is skipped. Thread-safe.
class SqliteSessionRecordStore final : public SessionRecordStore {
 public:
  explicit SqliteSessionRecordStore(AppHandle app) : app_(std::move(app)) {}

  [[nodiscard]] boost::asio::awaitable<std::vector<SessionRecord>> list() override;
  [[nodiscard]] boost::asio::awaitable<std::optional<SessionRecord>> get(std::string id) override;
  // Replaces a row with the same id whole (created_at included).
  boost::asio::awaitable<void> upsert(SessionRecord record) override;
  boost::asio::awaitable<void> update_status(std::string id, SessionStatus status, std::string last_active) override;
  [[nodiscard]] boost::asio::awaitable<bool> remove(std::string id) override;
  boost::asio::awaitable<void> clear() override;

 private:
  AppHandle app_;
};

// The store the shell registers as the managed SessionRecordStore; touches no database.
[[nodiscard]] std::shared_ptr<SessionRecordStore> create_sqlite_record_store(const AppHandle& app);

// The records with these ids, most recent last_active first; unknown ids are absent.
// The ids are bound as parameters, never spliced into the statement.
[[nodiscard]] boost::asio::awaitable<std::vector<SessionRecord>> list_session_records_by_ids(
    AppHandle app, std::vector<std::string> ids);

// Removes the records of sessions that ended longer ago than the hook daemon keeps an
// ended session (status not "active", last_active older than its linger) and of those
// not heard from for longer than it keeps any session; answers how many went. Only
// last_active texts of decimal seconds are compared. Nothing on a pool failure.
[[nodiscard]] boost::asio::awaitable<std::size_t> remove_ended_session_records(AppHandle app,
                                                                              std::int64_t now_seconds);

}  // namespace app_lib::session_store
