// The bounded SQLite connection pool and the managed drevan.db slot.
#include "app_lib/app_handle.h"
#include "app_lib/db.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "base/text.h"

namespace app_lib::db {
namespace {

// The connection's synchronous level (0 off, 1 normal, 2 full, 3 extra); -1 when it
// cannot be read.
std::int64_t synchronous_level(base::sqlite::Connection& connection) {
  auto level = connection.query_optional(
      "PRAGMA synchronous", [](const base::sqlite::Statement& row) { return row.get<std::int64_t>(0); });
  if (!level || !*level) return -1;
  return **level;
}

base::Status configure(base::sqlite::Connection& connection, bool new_file) {
  // A new, empty file becomes a WAL database without waiting for the disk: it holds
  // nothing a power loss could take, and its header and directory entry are synced with
  // the log's first commit (a new log syncs its header and the directory even at the
  // normal level), before any data is kept in it. An existing file is switched, or found
  // switched, at the connection's own level.
  std::int64_t level = -1;  // to restore after the switch; -1: nothing changed
  if (new_file) {
    level = synchronous_level(connection);
    if (level <= 0 || !connection.execute("PRAGMA synchronous = OFF")) level = -1;
  }
  auto wal = connection.query_optional(
      "PRAGMA journal_mode = WAL", [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
  if (level > 0) {
    if (auto restored = connection.execute("PRAGMA synchronous = " + std::to_string(level)); !restored) {
      return base::fail(restored.error());
    }
  }
  // journal_mode is stored in the file; foreign_keys and cache_size are per connection.
  if (!wal) {
    return base::fail(wal.error());
  } else if (!*wal || **wal != "wal") {
    return base::fail("execute", "journal mode stays " + (*wal ? **wal : std::string("unknown")));
  }
  if (auto bounded = connection.execute("PRAGMA cache_size = -" + std::to_string(kPageCacheKib)); !bounded) {
    return bounded;
  }
  return connection.execute("PRAGMA foreign_keys = ON");
}

}  // namespace

SqlitePool::Lease::~Lease() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

base::Result<std::shared_ptr<SqlitePool>> SqlitePool::open(PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  auto pool = std::make_shared<SqlitePool>(Token{}, std::move(options));
  auto first = pool->connect();
  if (!first) return base::fail(first.error());
  std::lock_guard lock(pool->mu_);
  pool->idle_.push_back(std::move(*first));
  pool->open_ = 1;
  return pool;
}

base::Result<std::unique_ptr<base::sqlite::Connection>> SqlitePool::connect() const {
  std::error_code size_error;
  const bool new_file = std::filesystem::file_size(options_.file, size_error) == 0 || size_error;
  auto connection = base::sqlite::Connection::open(options_.file);
  if (!connection) return base::fail(connection.error());
  if (auto configured = configure(*connection, new_file); !configured) return base::fail(configured.error());
  return std::make_unique<base::sqlite::Connection>(std::move(*connection));
}

base::Result<SqlitePool::Lease> SqlitePool::acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  while (idle_.empty() && open_ >= options_.max_connections) {
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return base::fail("acquire sqlite connection",
                        "timed out after " + std::to_string(options_.acquire_timeout.count()) + " ms");
    }
  }
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(connection));
  }
  ++open_;  // reserved while the connection opens outside the lock
  lock.unlock();
  auto connection = connect();
  if (!connection) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return base::fail(connection.error());
  }
  return Lease(shared_from_this(), std::move(*connection));
}

void SqlitePool::give_back(std::unique_ptr<base::sqlite::Connection> connection) noexcept {
  if (!connection->autocommit()) (void)connection->execute("ROLLBACK");
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(connection));
  returned_.notify_one();
}

std::size_t SqlitePool::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

base::Result<std::shared_ptr<SqlitePool>> drevan_pool(const AppHandle& app) {
  auto slot = app.try_state<AppSqlitePoolState>();
  if (!slot) return base::fail("app sqlite pool state is not managed");
  std::lock_guard lock(slot->mu);
  if (slot->pool) return slot->pool;
  auto dir = application_config_dir(app);
  if (!dir) return base::fail("app db config dir", dir.error());
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return base::fail("create app db dir", error.message());
  auto pool = SqlitePool::open({.file = *dir / kDatabaseFileName});
  if (!pool) return base::fail("connect sqlite db", pool.error());
  slot->pool = *pool;
  return slot->pool;
}

base::Status remove_database_files(const AppHandle& app) {
  if (auto slot = app.try_state<AppSqlitePoolState>()) {
    std::lock_guard lock(slot->mu);
    slot->pool.reset();
  }
  auto dir = application_config_dir(app);
  if (!dir) return base::fail("app db config dir", dir.error());
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const auto file = *dir / (std::string(kDatabaseFileName) + std::string(suffix));
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return base::fail("remove " + file.string(), error.message());
  }
  return {};
}

base::Status run_schema(base::sqlite::Connection& connection, std::string_view schema) {
  while (!schema.empty()) {
    const auto end = schema.find(';');
    std::string_view statement = schema.substr(0, end);
    schema = end == std::string_view::npos ? std::string_view{} : schema.substr(end + 1);
    statement = base::text::trim(statement);
    if (statement.empty()) continue;
    if (auto done = connection.execute(statement); !done) return done;
  }
  return {};
}

base::Status with_schema_transaction(base::sqlite::Connection& connection, std::string_view step,
                                     const std::function<base::Status()>& statements) {
  if (!connection.autocommit()) return statements();
  // Stores set up their schemas at the same time at start. Waiting on SQLite's busy
  // handler, a store sleeps 1, 2, 5, 10, 15 ms ... between tries and takes the lock up
  // to that long after it was freed; waiting here, the next one starts when the last
  // one committed.
  static std::mutex schema_writers;
  std::lock_guard writers(schema_writers);
  // The schema holds no user data: its commit need not wait for the disk. Should the
  // machine lose power before the next synced commit of this file, the set-up is simply
  // made again at the next start; any later commit that syncs (every commit of user
  // data) syncs the log up to and including the schema. The connection's own setting
  // comes back before it is lent again.
  const std::int64_t level = synchronous_level(connection);
  const bool relaxed = level > 1 && connection.execute("PRAGMA synchronous = NORMAL");
  base::Status result = [&]() -> base::Status {
    auto transaction = base::sqlite::Transaction::begin(connection, base::sqlite::Transaction::Mode::immediate);
    if (!transaction) return base::fail(step, transaction.error());
    if (auto done = statements(); !done) return done;
    if (auto committed = transaction->commit(); !committed) return base::fail(step, committed.error());
    return {};
  }();
  if (relaxed) {
    if (auto restored = connection.execute("PRAGMA synchronous = " + std::to_string(level)); !restored && result) {
      result = base::fail(step, restored.error());
    }
  }
  return result;
}

}  // namespace app_lib::db
