// Activity records in drevan.db: the polish record table and its insertion, and the
// statistics tables that the dashboard reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/db.h"
#include "base/error.h"

namespace app_lib::activity {

// The provider and model recorded with a polish.
struct LlmRecordInfo {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// One row of polish_records, in column order.
struct PolishInsert {
  std::string id;
  std::string template_id;
  std::string template_name;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_model;
  std::string original_text;
  std::optional<std::string> result_text;
  std::int64_t original_chars = 0;
  std::int64_t result_chars = 0;
  std::string status;
  std::optional<std::string> error;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_ms = 0;
};

// The polish_records table and its indexes (statements separated by ';').
extern const std::string_view kPolishSchema;
// voice_sessions and daily_stats with their indexes.
extern const std::string_view kStatsSchema;

// Creates polish_records when missing and inserts the row. Errors: the pool's own
// error, "ensure activity schema: <e>", "insert polish record: <e>".
[[nodiscard]] base::Status insert_polish_blocking(const AppHandle& app, const PolishInsert& row);
// insert_polish_blocking on the runtime's blocking pool.
[[nodiscard]] boost::asio::awaitable<base::Status> insert_polish(AppHandle app, PolishInsert row);

}  // namespace app_lib::activity

namespace app_lib::stats {

// The shared pool after making sure voice_sessions, daily_stats and polish_records
// exist. Errors: the pool's own error, "ensure stats schema: <e>", "ensure activity
// schema: <e>". Blocks.
[[nodiscard]] base::Result<std::shared_ptr<db::SqlitePool>> connect_pool(const AppHandle& app);

}  // namespace app_lib::stats
