// The polish and activity procedures.
#include "app_lib/local_api/domains/polish_activity.h"

#include "app_lib/ipc/events.h"
#include "app_lib/polish/storage.h"
#include "base/sqlite.h"
#include "base/text.h"

namespace app_lib::local_api::domains {

namespace polish {

namespace p = app_lib::polish;

namespace {

// Before the set-up step has read the settings the configuration is the built-in one: a
// client that read it and saved it back would overwrite the user's.
std::optional<ErrorRecord> not_ready(const LocalApiContext& ctx) {
  if (ctx.app.state<p::PolishConfigState>().loaded()) return std::nullopt;
  return ErrorRecord::make("SERVICE_UNAVAILABLE", "polish settings are not ready: they have not been loaded yet");
}

}  // namespace

ProcResult<p::PolishConfigDto> get_config(const LocalApiContext& ctx) {
  if (auto refused = not_ready(ctx)) return std::unexpected(std::move(*refused));
  return p::to_dto(p::get_config(ctx.app));
}

ProcResult<p::PolishConfigDto> set_config(const LocalApiContext& ctx, p::PolishConfigDto input) {
  if (auto refused = not_ready(ctx)) return std::unexpected(std::move(*refused));
  if (auto saved = p::set_config(ctx.app, p::from_dto(std::move(input))); !saved) {
    return std::unexpected(ErrorRecord::internal(std::move(saved.error())));
  }
  return p::to_dto(p::get_config(ctx.app));
}

ProcResult<std::vector<p::PolishTemplateDto>> get_default_templates(const LocalApiContext&) {
  std::vector<p::PolishTemplateDto> out;
  for (const auto& t : p::default_polish_templates()) out.push_back(p::to_dto(t));
  return out;
}

ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, p::PolishConfigDto>("getConfig", Access::read, {}, get_config);
  t.add<p::PolishConfigDto, p::PolishConfigDto>("setConfig", Access::change, {}, set_config);
  t.add<Nothing, std::vector<p::PolishTemplateDto>>("getDefaultTemplates", Access::read, {}, get_default_templates);
  return t;
}

}  // namespace polish

namespace activity {

namespace {

using base::sqlite::Statement;

ErrorRecord failed(std::string_view step, const std::string& cause) {
  return ErrorRecord::internal(std::string(step) + ": " + cause);
}

base::Result<stats::DailyStat> daily_from_row(const Statement& row) {
  auto cells = row.read_row<std::string, std::int64_t, std::int64_t, std::int64_t>();
  if (!cells) return std::unexpected(std::move(cells.error()));
  auto& [date, sessions, words, duration] = *cells;
  return stats::DailyStat{std::move(date), sessions, words, duration};
}

constexpr std::string_view kDailyColumns = "SELECT date, session_count, total_words, total_duration_ms FROM daily_stats";

}  // namespace

ProcResult<Nothing> record_voice_session(const LocalApiContext& ctx, RecordVoiceSessionInput input) {
  auto pool = stats::connect_pool(ctx.app);
  if (!pool) return std::unexpected(ErrorRecord::internal(std::move(pool.error())));
  // The day as the caller wrote it: the first ten characters, not bytes.
  const std::string day(base::text::truncate_scalars(input.started_at, 10));
  {
    auto lease = (*pool)->acquire();
    if (!lease) return std::unexpected(failed("begin voice session transaction", lease.error()));
    auto& c = **lease;
    auto tx = base::sqlite::Transaction::begin(c, base::sqlite::Transaction::Mode::immediate);
    if (!tx) return std::unexpected(failed("begin voice session transaction", tx.error()));
    auto inserted = c.run(
        "INSERT INTO voice_sessions (started_at, ended_at, duration_ms, word_count, source_window, recognized_text)\n"
        "VALUES (?, ?, ?, ?, ?, ?)",
        input.started_at, input.ended_at, input.duration_ms, input.word_count, input.source_window,
        input.recognized_text.value_or(std::string()));
    if (!inserted) return std::unexpected(failed("insert voice session", inserted.error()));
    auto added = c.run(
        "INSERT INTO daily_stats (date, session_count, total_words, total_duration_ms) VALUES (?, 1, ?, ?)\n"
        "ON CONFLICT(date) DO UPDATE SET session_count = session_count + 1,\n"
        "  total_words = total_words + excluded.total_words,\n"
        "  total_duration_ms = total_duration_ms + excluded.total_duration_ms",
        day, input.word_count, input.duration_ms);
    if (!added) return std::unexpected(failed("upsert daily stats", added.error()));
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(failed("commit voice session transaction", committed.error()));
    }
  }
  (void)ipc::emit_event(ctx.app, ipc::event::DashboardStatsChanged{std::move(input.source_window)});
  return Nothing{};
}

ProcResult<stats::DashboardSnapshot> get_dashboard_snapshot(const LocalApiContext& ctx) {
  auto pool = stats::connect_pool(ctx.app);
  if (!pool) return std::unexpected(ErrorRecord::internal(std::move(pool.error())));
  auto lease = (*pool)->acquire();
  if (!lease) return std::unexpected(failed("load daily stats", lease.error()));
  auto& c = **lease;
  stats::DashboardSnapshot snapshot;

  auto daily = c.query_all(std::string(kDailyColumns) + " WHERE date >= date('now', ?) ORDER BY date", daily_from_row,
                           std::string_view("-6 days"));
  if (!daily) return std::unexpected(failed("load daily stats", daily.error()));
  snapshot.daily_stats = std::move(*daily);

  auto today = c.query_optional(std::string(kDailyColumns) + " WHERE date = date('now')", daily_from_row);
  if (!today) return std::unexpected(failed("load today stats", today.error()));
  snapshot.today_stats = std::move(*today);

  auto totals = c.query_optional(
      "SELECT COALESCE(SUM(session_count), 0) as total_sessions, COALESCE(SUM(total_words), 0) as total_words,\n"
      "  COALESCE(SUM(total_duration_ms), 0) as total_duration_ms FROM daily_stats",
      [](const Statement& row) -> base::Result<stats::TotalStats> {
        auto cells = row.read_row<std::int64_t, std::int64_t, std::int64_t>();
        if (!cells) return std::unexpected(std::move(cells.error()));
        return stats::TotalStats{std::get<0>(*cells), std::get<1>(*cells), std::get<2>(*cells)};
      });
  if (!totals) return std::unexpected(failed("load total stats", totals.error()));
  if (*totals) snapshot.total_stats = **totals;

  auto polish_daily = c.query_all(
      "SELECT date(started_at) as date, COUNT(*) as record_count, COALESCE(SUM(original_chars), 0) as original_chars,\n"
      "  COALESCE(SUM(result_chars), 0) as result_chars, COALESCE(SUM(duration_ms), 0) as duration_ms\n"
      "FROM polish_records WHERE status = 'done' AND date(started_at) >= date('now', ?)\n"
      "GROUP BY date(started_at) ORDER BY date",
      [](const Statement& row) -> base::Result<stats::PolishDailyStat> {
        auto cells = row.read_row<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>();
        if (!cells) return std::unexpected(std::move(cells.error()));
        auto& [date, count, original, result, duration] = *cells;
        return stats::PolishDailyStat{std::move(date), count, original, result, duration};
      },
      std::string_view("-13 days"));
  if (!polish_daily) return std::unexpected(failed("load polish daily stats", polish_daily.error()));
  snapshot.polish_stats.daily = std::move(*polish_daily);

  auto polish_totals = c.query_optional(
      "SELECT COUNT(*) as record_count, COUNT(DISTINCT template_id) as template_count,\n"
      "  COALESCE(SUM(original_chars), 0) as original_chars, COALESCE(SUM(result_chars), 0) as result_chars,\n"
      "  COALESCE(SUM(duration_ms), 0) as duration_ms FROM polish_records WHERE status = 'done'",
      [](const Statement& row) -> base::Result<stats::PolishTotals> {
        auto cells = row.read_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>();
        if (!cells) return std::unexpected(std::move(cells.error()));
        auto& [count, templates, original, result, duration] = *cells;
        return stats::PolishTotals{count, templates, original, result, duration};
      });
  if (!polish_totals) return std::unexpected(failed("load polish totals", polish_totals.error()));
  if (*polish_totals) snapshot.polish_stats.totals = **polish_totals;

  auto templates = c.query_all(
      "SELECT COALESCE(NULLIF(template_name, ''), template_id) as template_name, COUNT(*) as record_count,\n"
      "  COALESCE(SUM(result_chars), 0) as result_chars FROM polish_records WHERE status = 'done'\n"
      "GROUP BY COALESCE(NULLIF(template_name, ''), template_id) ORDER BY record_count DESC LIMIT 8",
      [](const Statement& row) -> base::Result<stats::PolishTemplateStat> {
        auto cells = row.read_row<std::string, std::int64_t, std::int64_t>();
        if (!cells) return std::unexpected(std::move(cells.error()));
        auto& [name, count, result] = *cells;
        return stats::PolishTemplateStat{std::move(name), count, result};
      });
  if (!templates) return std::unexpected(failed("load polish template stats", templates.error()));
  snapshot.polish_stats.templates = std::move(*templates);
  return snapshot;
}

ProcedureTable router() {
  ProcedureTable t;
  t.add<RecordVoiceSessionInput, Nothing>("recordVoiceSession", Access::change, {}, record_voice_session);
  t.add<Nothing, stats::DashboardSnapshot>("getDashboardSnapshot", Access::read, {}, get_dashboard_snapshot);
  return t;
}

}  // namespace activity

}  // namespace app_lib::local_api::domains
