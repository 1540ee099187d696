// The shared SQLite connection pool of drevan.db in the application's configuration
// directory: write-ahead log, foreign keys on, at most 4 connections with a page cache of
// 256 KiB each, opened lazily.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace app_lib::db {

inline constexpr std::string_view kDatabaseFileName = "drevan.db";
inline constexpr std::size_t kMaxConnections = 4;
// Each connection's page cache: the file's pages stay in the system's cache, and a
// connection that scans a table keeps no more than this of it.
inline constexpr std::size_t kPageCacheKib = 256;

struct PoolOptions {
  std::filesystem::path file;
  std::size_t max_connections = kMaxConnections;
  // How long acquire() waits for a free connection when all are in use.
  std::chrono::milliseconds acquire_timeout{30000};
};

// A bounded pool of connections to one database file. Every connection has foreign
// keys on, a page cache of kPageCacheKib and waits up to 5 s for another's lock; the
// file is in WAL mode. Connections
// open on demand up to the bound and are kept for reuse. Thread-safe; acquire() blocks,
// so async code calls it from the runtime's blocking pool.
class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
 public:
  // A connection on loan; goes back to the pool on destruction (an open transaction is
  // rolled back first). Use from one thread at a time.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    [[nodiscard]] base::sqlite::Connection& operator*() const noexcept { return *connection_; }
    [[nodiscard]] base::sqlite::Connection* operator->() const noexcept { return connection_.get(); }

   private:
    friend class SqlitePool;
    Lease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<base::sqlite::Connection> connection) noexcept
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    std::shared_ptr<SqlitePool> pool_;
    std::unique_ptr<base::sqlite::Connection> connection_;
  };

  // Opens the first connection and switches the file to WAL. Error: the open or
  // PRAGMA failure ("open database <path>: ...", "execute: ...").
  [[nodiscard]] static base::Result<std::shared_ptr<SqlitePool>> open(PoolOptions options);

  // A free connection, a new one while fewer than the bound are open, or the next one
  // returned. Errors: "acquire sqlite connection: timed out after N ms", or the open error.
  [[nodiscard]] base::Result<Lease> acquire();

  [[nodiscard]] const std::filesystem::path& file() const noexcept { return options_.file; }
  [[nodiscard]] std::size_t max_connections() const noexcept { return options_.max_connections; }
  // Connections open now (idle or on loan).
  [[nodiscard]] std::size_t open_connections() const;

 private:
  struct Token {};

 public:
  SqlitePool(Token, PoolOptions options) : options_(std::move(options)) {}

 private:
  [[nodiscard]] base::Result<std::unique_ptr<base::sqlite::Connection>> connect() const;
  void give_back(std::unique_ptr<base::sqlite::Connection> connection) noexcept;

  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<base::sqlite::Connection>> idle_;
  std::size_t open_ = 0;
};

// The managed slot of the shared pool; empty until the first user opens it. A failed
// opening is not kept: the next call tries again.
struct AppSqlitePoolState {
  std::mutex mu;
  std::shared_ptr<SqlitePool> pool;
};

// The shared pool of drevan.db, opened on first use under the slot's lock. Errors:
// "app sqlite pool state is not managed", "app db config dir: <e>", "create app db dir:
// <e>", "sqlite db options: <e>", "connect sqlite db: <e>". Blocks on first use.
[[nodiscard]] base::Result<std::shared_ptr<SqlitePool>> drevan_pool(const AppHandle& app);

// Empties the slot and deletes drevan.db with its -wal and -shm files, so the next use
// opens a fresh database. Loans still out keep working on the unlinked file.
[[nodiscard]] base::Status remove_database_files(const AppHandle& app);

// Runs each trimmed non-empty statement of `schema` (split at ';') on `connection`.
[[nodiscard]] base::Status run_schema(base::sqlite::Connection& connection, std::string_view schema);

// Runs `statements` (a store's schema set-up) in one write transaction: a new database
// gets all its tables, indexes and added columns in one commit, so one sync of the log
// instead of one per statement, and the store waits for another writer once, up front
// (BEGIN IMMEDIATE, within the busy timeout) rather than between its statements. On a
// connection already inside a transaction the statements join that one. A failing
// statement's error is returned as it is and nothing of the set-up is kept. Errors
// besides: "<step>: begin transaction: <cause>", "<step>: commit transaction: <cause>".
[[nodiscard]] base::Status with_schema_transaction(base::sqlite::Connection& connection, std::string_view step,
                                                   const std::function<base::Status()>& statements);

}  // namespace app_lib::db
