// The SQLite session record store.
#include "kivo_tovik_core/active/sqlite_store.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#endif

#include <mutex>

#include "base/json/codec.h"
#include "base/log.h"
#include "base/sqlite.h"

namespace kivo_tovik_core::active::store {

namespace {
constexpr base::log::Target kSqliteStoreLog{"kivo_tovik_core::active::store"};

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS agent_session_records ("
    " id TEXT PRIMARY KEY NOT NULL, last_active TEXT NOT NULL, record TEXT NOT NULL);";
}  // namespace

struct SqliteSessionRecordStore::Impl {
  explicit Impl(base::sqlite::Connection connection) : db(std::move(connection)) {}
  std::mutex mutex;
  base::sqlite::Connection db;

  std::vector<SessionRecord> list() {
    std::lock_guard lock(mutex);
    auto rows = db.query_all("SELECT record FROM agent_session_records ORDER BY last_active DESC",
                             [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
    std::vector<SessionRecord> out;
    if (!rows) {
      kSqliteStoreLog.warn("list session records: {}", rows.error());
      return out;
    }
    for (const auto& text : *rows) {
      auto record = base::json::decode<SessionRecord>(text);
      if (record) out.push_back(std::move(*record));
    }
    return out;
  }
  std::optional<SessionRecord> get(const std::string& id) {
    std::lock_guard lock(mutex);
    return get_locked(id);
  }
  void upsert(const SessionRecord& record) {
    std::lock_guard lock(mutex);
    upsert_locked(record);
  }
  // Reads and writes under one lock, so a concurrent upsert is not undone.
  void update_status(const std::string& id, SessionStatus status, const std::string& last_active) {
    std::lock_guard lock(mutex);
    auto record = get_locked(id);
    if (!record) return;
    record->status = status;
    record->last_active = last_active;
    upsert_locked(*record);
  }
  std::optional<SessionRecord> get_locked(const std::string& id) {
    auto row = db.query_optional("SELECT record FROM agent_session_records WHERE id = ?1",
                                 [](const base::sqlite::Statement& s) { return s.get<std::string>(0); }, id);
    if (!row) {
      kSqliteStoreLog.warn("get session record: {}", row.error());
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    auto record = base::json::decode<SessionRecord>(**row);
    if (!record) return std::nullopt;
    return std::move(*record);
  }
  void upsert_locked(const SessionRecord& record) {
    auto done = db.run(
        "INSERT INTO agent_session_records (id, last_active, record) VALUES (?1, ?2, ?3)"
        " ON CONFLICT(id) DO UPDATE SET last_active = excluded.last_active, record = excluded.record",
        record.id, record.last_active, base::json::encode(record));
    if (!done) kSqliteStoreLog.warn("store session record: {}", done.error());
  }
  bool remove(const std::string& id) {
    std::lock_guard lock(mutex);
    auto done = db.run("DELETE FROM agent_session_records WHERE id = ?1", id);
    if (!done) kSqliteStoreLog.warn("remove session record: {}", done.error());
    return done && *done > 0;
  }
  void clear() {
    std::lock_guard lock(mutex);
    auto done = db.run("DELETE FROM agent_session_records");
    if (!done) kSqliteStoreLog.warn("clear session records: {}", done.error());
  }
};

namespace {
using Impl = SqliteSessionRecordStore::Impl;
// Jobs built outside the coroutines so that no lambda captures a coroutine parameter.
auto list_job(std::shared_ptr<Impl> impl) { return [impl = std::move(impl)] { return impl->list(); }; }
auto get_job(std::shared_ptr<Impl> impl, std::string id) {
  return [impl = std::move(impl), id = std::move(id)] { return impl->get(id); };
}
auto upsert_job(std::shared_ptr<Impl> impl, SessionRecord r) {
  return [impl = std::move(impl), r = std::move(r)] { impl->upsert(r); };
}
auto update_job(std::shared_ptr<Impl> impl, std::string id, SessionStatus status, std::string last_active) {
  return [impl = std::move(impl), id = std::move(id), status, last_active = std::move(last_active)] {
    impl->update_status(id, status, last_active);
  };
}
auto remove_job(std::shared_ptr<Impl> impl, std::string id) {
  return [impl = std::move(impl), id = std::move(id)] { return impl->remove(id); };
}
auto clear_job(std::shared_ptr<Impl> impl) { return [impl = std::move(impl)] { impl->clear(); }; }
}  // namespace

base::Result<std::shared_ptr<SqliteSessionRecordStore>> SqliteSessionRecordStore::open(
    base::rt::Runtime& runtime, const std::filesystem::path& database) {
  auto db = base::sqlite::Connection::open(database);
  if (!db) return base::fail("open session record store", db.error());
  if (auto made = db->execute(kSchema); !made) return base::fail("open session record store", made.error());
  auto impl = std::make_shared<Impl>(std::move(*db));
  return std::shared_ptr<SqliteSessionRecordStore>(new SqliteSessionRecordStore(runtime, std::move(impl)));
}

SqliteSessionRecordStore::SqliteSessionRecordStore(base::rt::Runtime& runtime, std::shared_ptr<Impl> impl)
    : runtime_(runtime), impl_(std::move(impl)) {}
SqliteSessionRecordStore::~SqliteSessionRecordStore() = default;

boost::asio::awaitable<std::vector<SessionRecord>> SqliteSessionRecordStore::list() {
  auto out = co_await runtime_.spawn_blocking(list_job(impl_));
  co_return out ? std::move(*out) : std::vector<SessionRecord>{};
}

boost::asio::awaitable<std::optional<SessionRecord>> SqliteSessionRecordStore::get(std::string id) {
  auto out = co_await runtime_.spawn_blocking(get_job(impl_, std::move(id)));
  co_return out ? std::move(*out) : std::nullopt;
}

boost::asio::awaitable<void> SqliteSessionRecordStore::upsert(SessionRecord record) {
  (void)co_await runtime_.spawn_blocking(upsert_job(impl_, std::move(record)));
}

boost::asio::awaitable<void> SqliteSessionRecordStore::update_status(std::string id, SessionStatus status,
                                                                     std::string last_active) {
  (void)co_await runtime_.spawn_blocking(update_job(impl_, std::move(id), status, std::move(last_active)));
}

boost::asio::awaitable<bool> SqliteSessionRecordStore::remove(std::string id) {
  auto out = co_await runtime_.spawn_blocking(remove_job(impl_, std::move(id)));
  co_return out && *out;
}

boost::asio::awaitable<void> SqliteSessionRecordStore::clear() {
  (void)co_await runtime_.spawn_blocking(clear_job(impl_));
}

}  // namespace kivo_tovik_core::active::store
