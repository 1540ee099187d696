// The bounded SQLite connection pool and the managed drevan.db slot.
#include "app_lib/db.h"

#include <system_error>

#include "base/text.h"

namespace app_lib::db {
namespace {

base::Status configure(base::sqlite::Connection& connection) {
  // journal_mode is stored in the file; foreign_keys is per connection and off by default.
  if (auto wal = connection.query_optional(
          "PRAGMA journal_mode = WAL", [](const base::sqlite::Statement& s) { return s.get<std::string>(0); });
      !wal) {
    return base::fail(wal.error());
  } else if (!*wal || **wal != "wal") {
    return base::fail("execute", "journal mode stays " + (*wal ? **wal : std::string("unknown")));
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
  auto connection = base::sqlite::Connection::open(options_.file);
  if (!connection) return base::fail(connection.error());
  if (auto configured = configure(*connection); !configured) return base::fail(configured.error());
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

}  // namespace app_lib::db
