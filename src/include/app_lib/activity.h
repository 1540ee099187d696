// Activity records in drevan.db: the polish record table and its insertion, and the
// statistics tables that the dashboard reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::db {
class SqlitePool;
}  // namespace app_lib::db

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

// One day of voice statistics.
struct DailyStat {
  std::string date;
  std::int64_t session_count = 0;
  std::int64_t total_words = 0;
  std::int64_t total_duration_ms = 0;
  friend bool operator==(const DailyStat&, const DailyStat&) = default;
};
struct TotalStats {
  std::int64_t total_sessions = 0;
  std::int64_t total_words = 0;
  std::int64_t total_duration_ms = 0;
  friend bool operator==(const TotalStats&, const TotalStats&) = default;
};
// One day of finished polish runs.
struct PolishDailyStat {
  std::string date;
  std::int64_t record_count = 0;
  std::int64_t original_chars = 0;
  std::int64_t result_chars = 0;
  std::int64_t duration_ms = 0;
  friend bool operator==(const PolishDailyStat&, const PolishDailyStat&) = default;
};
struct PolishTotals {
  std::int64_t record_count = 0;
  std::int64_t template_count = 0;
  std::int64_t original_chars = 0;
  std::int64_t result_chars = 0;
  std::int64_t duration_ms = 0;
  friend bool operator==(const PolishTotals&, const PolishTotals&) = default;
};
struct PolishTemplateStat {
  std::string template_name;
  std::int64_t record_count = 0;
  std::int64_t result_chars = 0;
  friend bool operator==(const PolishTemplateStat&, const PolishTemplateStat&) = default;
};
struct PolishDashboardState {
  std::vector<PolishDailyStat> daily;
  PolishTotals totals;
  std::vector<PolishTemplateStat> templates;
  friend bool operator==(const PolishDashboardState&, const PolishDashboardState&) = default;
};
// Everything the dashboard shows: the last seven days, today, all time, and polish.
struct DashboardSnapshot {
  std::vector<DailyStat> daily_stats;
  std::optional<DailyStat> today_stats;
  TotalStats total_stats;
  PolishDashboardState polish_stats;
  friend bool operator==(const DashboardSnapshot&, const DashboardSnapshot&) = default;
};

// The rows keep their column names; the outer records are camelCase.
constexpr auto json_record(base::json::Tag<DailyStat>) {
  using namespace base::json;
  using R = DailyStat;
  return record<R>("DailyStat", field("date", &R::date), field("session_count", &R::session_count),
                   field("total_words", &R::total_words), field("total_duration_ms", &R::total_duration_ms));
}
constexpr auto json_record(base::json::Tag<TotalStats>) {
  using namespace base::json;
  using R = TotalStats;
  return record<R>("TotalStats", field("totalSessions", &R::total_sessions), field("totalWords", &R::total_words),
                   field("totalDurationMs", &R::total_duration_ms));
}
constexpr auto json_record(base::json::Tag<PolishDailyStat>) {
  using namespace base::json;
  using R = PolishDailyStat;
  return record<R>("PolishDailyStat", field("date", &R::date), field("record_count", &R::record_count),
                   field("original_chars", &R::original_chars), field("result_chars", &R::result_chars),
                   field("duration_ms", &R::duration_ms));
}
constexpr auto json_record(base::json::Tag<PolishTotals>) {
  using namespace base::json;
  using R = PolishTotals;
  return record<R>("PolishTotals", field("record_count", &R::record_count),
                   field("template_count", &R::template_count), field("original_chars", &R::original_chars),
                   field("result_chars", &R::result_chars), field("duration_ms", &R::duration_ms));
}
constexpr auto json_record(base::json::Tag<PolishTemplateStat>) {
  using namespace base::json;
  using R = PolishTemplateStat;
  return record<R>("PolishTemplateStat", field("template_name", &R::template_name),
                   field("record_count", &R::record_count), field("result_chars", &R::result_chars));
}
constexpr auto json_record(base::json::Tag<PolishDashboardState>) {
  using namespace base::json;
  using R = PolishDashboardState;
  return record<R>("PolishDashboardState", field("daily", &R::daily), field("totals", &R::totals),
                   field("templates", &R::templates));
}
constexpr auto json_record(base::json::Tag<DashboardSnapshot>) {
  using namespace base::json;
  using R = DashboardSnapshot;
  return record<R>("DashboardSnapshot", field("dailyStats", &R::daily_stats), field("todayStats", &R::today_stats),
                   field("totalStats", &R::total_stats), field("polishStats", &R::polish_stats));
}

// The shared pool after making sure voice_sessions, daily_stats and polish_records
// exist. Errors: the pool's own error, "ensure stats schema: <e>", "ensure activity
// schema: <e>". Blocks.
[[nodiscard]] base::Result<std::shared_ptr<db::SqlitePool>> connect_pool(const AppHandle& app);

}  // namespace app_lib::stats
