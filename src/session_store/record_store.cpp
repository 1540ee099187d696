// SqliteSessionRecordStore: the session_records table in the shared drevan.db pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/record_store.h"

#include <chrono>
#include <functional>
#include <optional>

#include "app_lib/db.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "kivo_tovik_core/hooks/session_store.h"

namespace app_lib::session_store {
namespace {

constexpr base::log::Target kRecordStoreLog{"app_lib::session_store"};

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS session_records ("
    "id TEXT PRIMARY KEY, provider TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
    "last_active TEXT NOT NULL, project_name TEXT, working_dir TEXT, model TEXT, permission_mode TEXT, "
    "approval_policy TEXT, sandbox_mode TEXT, record_json TEXT NOT NULL)";
constexpr std::string_view kIndexName = "idx_session_records_provider";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_session_records_provider ON session_records(provider, last_active)";
constexpr std::string_view kUpsert =
    "INSERT INTO session_records (id, provider, status, created_at, last_active, project_name, working_dir, "
    "model, permission_mode, approval_policy, sandbox_mode, record_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, status = excluded.status, "
    "created_at = excluded.created_at, last_active = excluded.last_active, "
    "project_name = excluded.project_name, working_dir = excluded.working_dir, model = excluded.model, "
    "permission_mode = excluded.permission_mode, approval_policy = excluded.approval_policy, "
    "sandbox_mode = excluded.sandbox_mode, record_json = excluded.record_json";

using Connection = base::sqlite::Connection;

// The statements a job runs on a leased connection after the schema is asserted.
template <class R>
using Job = std::function<base::Result<R>(Connection&)>;

template <class R>
base::Result<R> with_connection(const AppHandle& app, const Job<R>& job) {
  auto pool = db::drevan_pool(app);
  if (!pool) return std::unexpected(pool.error());
  auto lease = (*pool)->acquire();
  if (!lease) return std::unexpected(lease.error());
  Connection& c = **lease;
  // Both statements only read the schema once the table and its index exist; before,
  // they are made in one write transaction (one commit).
  auto indexed = c.query_optional("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                                  [](const base::sqlite::Statement&) -> base::Result<bool> { return true; },
                                  kIndexName);
  if (!indexed || !indexed->has_value()) {
    auto made = db::with_schema_transaction(c, "ensure session_records", [&]() -> base::Status {
      if (auto created = c.execute(kCreateTable); !created) return base::fail("ensure session_records", created.error());
      if (auto created = c.execute(kCreateIndex); !created) {
        return base::fail("ensure session_records index", created.error());
      }
      return {};
    });
    if (!made) return std::unexpected(made.error());
  }
  return job(c);
}

// The blocking call of one job; built outside any coroutine (see run_job).
template <class R>
std::function<base::Result<R>()> blocking_call(AppHandle app, Job<R> job) {
  return [app = std::move(app), job = std::move(job)] { return with_connection<R>(app, job); };
}

// Runs the call on the blocking pool; a failed worker reads as a failure.
template <class R>
boost::asio::awaitable<base::Result<R>> run_call(base::rt::Runtime& runtime, std::function<base::Result<R>()> call) {
  auto outcome = co_await runtime.spawn_blocking(std::move(call));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*outcome);
}

template <class R>
boost::asio::awaitable<base::Result<R>> run_job(const AppHandle& app, Job<R> job) {
  return run_call<R>(app.runtime(), blocking_call<R>(app, std::move(job)));
}

// Decodes every row's record_json, skipping rows that do not decode.
base::Result<std::vector<SessionRecord>> read_records(base::sqlite::Statement& statement) {
  std::vector<SessionRecord> out;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (*step == base::sqlite::StepResult::done) return out;
    auto text = statement.column_text(0);
    if (!text) continue;
    if (auto record = base::json::decode<SessionRecord>(*text)) out.push_back(std::move(*record));
  }
}

Job<std::vector<SessionRecord>> select_job(std::string sql, std::vector<std::string> params) {
  return [sql = std::move(sql), params = std::move(params)](Connection& c) -> base::Result<std::vector<SessionRecord>> {
    auto statement = c.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto bound = statement->bind_text(static_cast<int>(i) + 1, params[i]); !bound) {
        return std::unexpected(bound.error());
      }
    }
    return read_records(*statement);
  };
}

Job<bool> upsert_job(SessionRecord record, std::string json) {
  return [record = std::move(record), json = std::move(json)](Connection& c) -> base::Result<bool> {
    const std::string provider(record.provider.display());
    const std::string status(kivo_tovik_protocol::stream::status_text(record.status));
    auto changed = c.run(kUpsert, record.id, provider, status, record.created_at, record.last_active,
                         record.project_name, record.working_dir, record.model, record.permission_mode,
                         record.approval_policy, record.sandbox_mode, json);
    if (!changed) {
      // The statement itself failed: the one failure this store reports.
      kRecordStoreLog.warn("[SessionRecordStore] Failed to upsert session record: {}", changed.error());
      return false;
    }
    return true;
  };
}

Job<bool> delete_job(std::optional<std::string> id) {
  return [id = std::move(id)](Connection& c) -> base::Result<bool> {
    auto changed = id ? c.run("DELETE FROM session_records WHERE id = ?", *id) : c.run("DELETE FROM session_records");
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
  };
}

// Only decimal stamps (what the hook path writes) are compared; other texts are kept.
constexpr std::string_view kRemoveEnded =
    "DELETE FROM session_records WHERE last_active <> '' AND last_active NOT GLOB '*[^0-9]*' AND "
    "((status <> 'active' AND CAST(last_active AS INTEGER) < ?) OR CAST(last_active AS INTEGER) < ?)";

}  // namespace

boost::asio::awaitable<std::size_t> remove_ended_session_records(AppHandle app, std::int64_t now_seconds) {
  using namespace std::chrono;
  namespace daemon = kivo_tovik_core::hooks::session;
  const std::int64_t ended_before = now_seconds - duration_cast<seconds>(daemon::kEndedSessionLinger).count();
  const std::int64_t silent_before = now_seconds - duration_cast<seconds>(daemon::kQuietSessionLinger).count();
  Job<std::size_t> job = [ended_before, silent_before](Connection& c) -> base::Result<std::size_t> {
    auto changed = c.run(kRemoveEnded, ended_before, silent_before);
    if (!changed) return std::unexpected(changed.error());
    return static_cast<std::size_t>(*changed);
  };
  const AppHandle handle = app;
  auto removed = co_await run_job<std::size_t>(handle, std::move(job));
  co_return removed ? *removed : 0;
}

boost::asio::awaitable<std::vector<SessionRecord>> SqliteSessionRecordStore::list() {
  auto job = select_job("SELECT record_json FROM session_records ORDER BY last_active DESC", {});
  auto rows = co_await run_job<std::vector<SessionRecord>>(app_, std::move(job));
  if (!rows) co_return std::vector<SessionRecord>{};
  co_return std::move(*rows);
}

boost::asio::awaitable<std::optional<SessionRecord>> SqliteSessionRecordStore::get(std::string id) {
  auto job = select_job("SELECT record_json FROM session_records WHERE id = ? LIMIT 1", {id});
  auto rows = co_await run_job<std::vector<SessionRecord>>(app_, std::move(job));
  if (!rows || rows->empty()) co_return std::nullopt;
  co_return std::move(rows->front());
}

boost::asio::awaitable<void> SqliteSessionRecordStore::upsert(SessionRecord record) {
  std::string json = base::json::encode(record);
  auto job = upsert_job(std::move(record), std::move(json));
  (void)co_await run_job<bool>(app_, std::move(job));
}

boost::asio::awaitable<void> SqliteSessionRecordStore::update_status(std::string id, SessionStatus status,
                                                                     std::string last_active) {
  const std::string key = id;
  const std::string when = last_active;
  auto existing = co_await get(key);
  if (!existing) co_return;
  existing->status = status;
  existing->last_active = when;
  co_await upsert(std::move(*existing));
}

boost::asio::awaitable<bool> SqliteSessionRecordStore::remove(std::string id) {
  auto job = delete_job(std::optional<std::string>(id));
  auto removed = co_await run_job<bool>(app_, std::move(job));
  co_return removed && *removed;
}

boost::asio::awaitable<void> SqliteSessionRecordStore::clear() {
  auto job = delete_job(std::nullopt);
  (void)co_await run_job<bool>(app_, std::move(job));
}

std::shared_ptr<SessionRecordStore> create_sqlite_record_store(const AppHandle& app) {
  return std::make_shared<SqliteSessionRecordStore>(app);
}

boost::asio::awaitable<std::vector<SessionRecord>> list_session_records_by_ids(AppHandle app,
                                                                               std::vector<std::string> ids) {
  if (ids.empty()) co_return std::vector<SessionRecord>{};
  std::string sql = "SELECT record_json FROM session_records WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ") ORDER BY last_active DESC";
  const AppHandle handle = app;
  auto job = select_job(std::move(sql), ids);
  auto rows = co_await run_job<std::vector<SessionRecord>>(handle, std::move(job));
  if (!rows) co_return std::vector<SessionRecord>{};
  co_return std::move(*rows);
}

}  // namespace app_lib::session_store
