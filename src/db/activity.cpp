// The activity and statistics schemas and polish record insertion.
#include "app_lib/activity.h"

#include <functional>

#include "app_lib/app_handle.h"
#include "app_lib/db.h"
#include "base/runtime/runtime.h"

namespace app_lib::activity {

const std::string_view kPolishSchema = R"sql(
CREATE TABLE IF NOT EXISTS polish_records (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  template_name TEXT NOT NULL,
  llm_provider TEXT,
  llm_model TEXT,
  original_text TEXT NOT NULL,
  result_text TEXT,
  original_chars INTEGER NOT NULL DEFAULT 0,
  result_chars INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_ms INTEGER,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_polish_records_started ON polish_records(started_at);
CREATE INDEX IF NOT EXISTS idx_polish_records_template ON polish_records(template_id, started_at);
CREATE INDEX IF NOT EXISTS idx_polish_records_status ON polish_records(status, started_at);
)sql";

const std::string_view kStatsSchema = R"sql(
CREATE TABLE IF NOT EXISTS voice_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  word_count INTEGER,
  source_window TEXT NOT NULL,
  recognized_text TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_date ON voice_sessions(started_at);
CREATE INDEX IF NOT EXISTS idx_sessions_source ON voice_sessions(source_window);
CREATE TABLE IF NOT EXISTS daily_stats (
  date TEXT PRIMARY KEY,
  session_count INTEGER DEFAULT 0,
  total_words INTEGER DEFAULT 0,
  total_duration_ms INTEGER DEFAULT 0
);
)sql";

base::Status insert_polish_blocking(const AppHandle& app, const PolishInsert& row) {
  auto pool = db::drevan_pool(app);
  if (!pool) return base::fail(pool.error());
  auto connection = (*pool)->acquire();
  if (!connection) return base::fail(connection.error());
  if (auto schema = db::run_schema(**connection, kPolishSchema); !schema) {
    return base::fail("ensure activity schema", schema.error());
  }
  auto inserted = (*connection)->run(
      "INSERT INTO polish_records (id, template_id, template_name, llm_provider, llm_model, original_text, "
      "result_text, original_chars, result_chars, status, error, started_at, ended_at, duration_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      row.id, row.template_id, row.template_name, row.llm_provider, row.llm_model, row.original_text,
      row.result_text, row.original_chars, row.result_chars, row.status, row.error, row.started_at, row.ended_at,
      row.duration_ms);
  if (!inserted) return base::fail("insert polish record", inserted.error());
  return {};
}

namespace {

boost::asio::awaitable<base::Status> run_blocking(base::rt::Runtime& runtime, std::function<base::Status()> job) {
  auto outcome = co_await runtime.spawn_blocking(std::move(job));
  if (!outcome) co_return base::fail(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace

// Not a coroutine itself: g++ 12 mishandles lambda captures of coroutine parameters, so
// the job is built here and handed to the coroutine whole.
boost::asio::awaitable<base::Status> insert_polish(AppHandle app, PolishInsert row) {
  auto& runtime = app.runtime();
  return run_blocking(runtime, [app = std::move(app), row = std::move(row)] { return insert_polish_blocking(app, row); });
}

}  // namespace app_lib::activity

namespace app_lib::stats {

base::Result<std::shared_ptr<db::SqlitePool>> connect_pool(const AppHandle& app) {
  auto pool = db::drevan_pool(app);
  if (!pool) return base::fail(pool.error());
  auto connection = (*pool)->acquire();
  if (!connection) return base::fail(connection.error());
  if (auto schema = db::run_schema(**connection, activity::kStatsSchema); !schema) {
    return base::fail("ensure stats schema", schema.error());
  }
  if (auto schema = db::run_schema(**connection, activity::kPolishSchema); !schema) {
    return base::fail("ensure activity schema", schema.error());
  }
  return *pool;
}

}  // namespace app_lib::stats
