// The memory profile tables: creation, seeding, listing, the switches, clearing and
// batches of validated changes.
#include "app_lib/memory_profile/store.h"

#include <mutex>
#include <set>
#include <utility>

#include "app_lib/memory_profile/migration.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace app_lib::memory_profile::store {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;
using types::MemoryProfileKind;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memory_profile_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 1,
  learning_enabled INTEGER NOT NULL DEFAULT 1,
  polish_enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_profile_items (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  subject_key TEXT NOT NULL,
  value TEXT NOT NULL,
  aliases_json TEXT NOT NULL DEFAULT '[]',
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(kind, subject_key)
);
CREATE INDEX IF NOT EXISTS idx_memory_profile_items_kind_updated
  ON memory_profile_items(kind, updated_at DESC);
CREATE TABLE IF NOT EXISTS memory_profile_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
)
)sql";

constexpr std::string_view kListItems =
    "SELECT id, kind, subject, value, aliases_json, source_kind, source_id, created_at, updated_at "
    "FROM memory_profile_items ORDER BY CASE kind "
    "WHEN 'personal_context' THEN 0 WHEN 'communication_preference' THEN 1 "
    "WHEN 'language_input_habit' THEN 2 WHEN 'workflow_scenario' THEN 3 "
    "WHEN 'terminology' THEN 4 WHEN 'boundary' THEN 5 ELSE 99 END, "
    "updated_at DESC, subject COLLATE NOCASE ASC LIMIT ?";

[[nodiscard]] base::Result<std::string> read_text(const Statement& row, int column, std::string_view what) {
  auto text = row.column_text(column);
  if (!text) return base::fail(what, text.error());
  return std::move(*text);
}

[[nodiscard]] base::Result<std::vector<std::string>> parse_aliases(std::string_view json) {
  if (json == "[]") return std::vector<std::string>{};  // what almost every row holds
  auto aliases = base::json::decode<std::vector<std::string>>(json);
  if (!aliases) return base::fail("parse memory profile aliases", aliases.error());
  return std::move(*aliases);
}

// Strict: the first column that does not read fails the row with its own message.
[[nodiscard]] base::Result<MemoryProfileItem> item_from_row(const Statement& row) {
  MemoryProfileItem item;
  auto kind_text = read_text(row, 1, "read memory profile kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = types::parse_memory_profile_kind(*kind_text);
  if (!kind) return std::unexpected(kind.error());
  item.kind = *kind;
  auto source_text = read_text(row, 5, "read memory profile source kind");
  if (!source_text) return std::unexpected(source_text.error());
  auto source = types::parse_memory_profile_source_kind(*source_text);
  if (!source) return std::unexpected(source.error());
  item.source_kind = *source;
  auto aliases_text = read_text(row, 4, "read memory profile aliases");
  if (!aliases_text) return std::unexpected(aliases_text.error());
  auto aliases = parse_aliases(*aliases_text);
  if (!aliases) return std::unexpected(aliases.error());
  item.aliases = std::move(*aliases);
  struct TextColumn {
    int column;
    std::string_view what;
    std::string MemoryProfileItem::*member;
  };
  static constexpr TextColumn kTexts[] = {
      {0, "read memory profile id", &MemoryProfileItem::id},
      {2, "read memory profile subject", &MemoryProfileItem::subject},
      {3, "read memory profile value", &MemoryProfileItem::value},
      {6, "read memory profile source id", &MemoryProfileItem::source_id},
      {7, "read memory profile created_at", &MemoryProfileItem::created_at},
      {8, "read memory profile updated_at", &MemoryProfileItem::updated_at},
  };
  for (const auto& text : kTexts) {
    auto value = read_text(row, text.column, text.what);
    if (!value) return std::unexpected(value.error());
    item.*text.member = std::move(*value);
  }
  return item;
}

// A failing query gets the listing's step; a damaged row's own message stands as it is,
// or, with `damaged`, goes there and the row is left out.
[[nodiscard]] base::Result<std::vector<MemoryProfileItem>> list_on(Connection& connection,
                                                                   std::vector<std::string>* damaged = nullptr) {
  auto statement = connection.prepare(kListItems);
  if (!statement) return base::fail("list memory profile items", statement.error());
  if (auto bound = statement->bind_int64(1, static_cast<std::int64_t>(kMaxItems)); !bound) {
    return base::fail("list memory profile items", bound.error());
  }
  std::vector<MemoryProfileItem> items;
  items.reserve(kMaxItems);
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return base::fail("list memory profile items", stepped.error());
    if (*stepped == base::sqlite::StepResult::done) break;
    auto item = item_from_row(*statement);
    if (!item) {
      if (damaged == nullptr) return std::unexpected(item.error());
      damaged->push_back(std::move(item.error()));
      continue;
    }
    items.push_back(std::move(*item));
  }
  return items;
}

[[nodiscard]] base::Result<MemoryProfileSettings> settings_on(Connection& connection) {
  auto row = connection.query_optional(
      "SELECT enabled, learning_enabled, polish_enabled, updated_at FROM memory_profile_settings "
      "WHERE id = 'default' LIMIT 1",
      [](const Statement& s) -> base::Result<MemoryProfileSettings> {
        const auto flag = [&](int column) {
          auto value = s.column_int64(column);
          return !value || *value != 0;
        };
        MemoryProfileSettings settings;
        settings.enabled = flag(0);
        settings.learning_enabled = flag(1);
        settings.polish_enabled = flag(2);
        auto updated = s.column_text(3);
        settings.updated_at = updated ? std::move(*updated) : now_rfc3339();
        return settings;
      });
  if (!row) return base::fail("load memory profile settings", row.error());
  if (!*row) return base::fail("memory profile settings row is missing");
  return std::move(**row);
}

[[nodiscard]] base::Result<db::SqlitePool::Lease> lease(db::SqlitePool& pool, std::string_view step) {
  auto leased = pool.acquire();
  if (!leased) return base::fail(step, leased.error());
  return std::move(*leased);
}

[[nodiscard]] std::string new_item_id() {
  std::string id = "mpi_";
  for (const char c : base::Uuid::new_v4().to_string()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

[[nodiscard]] std::string aliases_json(const std::vector<std::string>& aliases) {
  base::json::Value array = base::json::Value::array();
  for (const auto& alias : aliases) array.push_back(alias);
  return base::json::write(array);
}

// One mutation inside the open transaction.
[[nodiscard]] base::Status apply_one(Connection& connection, const MemoryMutationSource& source,
                                     const ValidatedMemoryMutation& mutation) {
  if (const auto* remove = std::get_if<types::ValidatedMemoryRemove>(&mutation)) {
    auto removed = connection.run("DELETE FROM memory_profile_items WHERE id = ?", remove->id);
    if (!removed) return base::fail("remove memory profile item", removed.error());
    if (*removed != 1) return base::fail("memory profile item not found", remove->id);
    return {};
  }
  const auto& upsert = std::get<types::ValidatedMemoryUpsert>(mutation);
  const std::string now = now_rfc3339();
  const std::string aliases = aliases_json(upsert.aliases);
  const std::string_view kind = types::as_str(upsert.kind);
  const std::string_view source_kind = types::as_str(source.kind);
  if (upsert.id) {
    auto updated = connection.run(
        "UPDATE memory_profile_items SET kind = ?, subject = ?, subject_key = ?, value = ?, aliases_json = ?, "
        "source_kind = ?, source_id = ?, updated_at = ? WHERE id = ?",
        kind, upsert.subject, upsert.subject_key, upsert.value, aliases, source_kind, source.id, now, *upsert.id);
    if (!updated) return base::fail("update memory profile item", updated.error());
    if (*updated != 1) return base::fail("memory profile item not found", *upsert.id);
    return {};
  }
  auto inserted = connection.run(
      "INSERT INTO memory_profile_items (id, kind, subject, subject_key, value, aliases_json, source_kind, "
      "source_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(kind, subject_key) DO UPDATE SET subject = excluded.subject, value = excluded.value, "
      "aliases_json = excluded.aliases_json, source_kind = excluded.source_kind, source_id = excluded.source_id, "
      "updated_at = excluded.updated_at",
      new_item_id(), kind, upsert.subject, upsert.subject_key, upsert.value, aliases, source_kind, source.id, now,
      now);
  if (!inserted) return base::fail("upsert memory profile item", inserted.error());
  return {};
}

}  // namespace

std::string now_rfc3339() {
  return base::time::format_rfc3339(std::chrono::system_clock::now(), base::time::SecondsFormat::auto_si,
                                    base::time::UtcMark::offset);
}

base::Result<MemoryProfileStore> MemoryProfileStore::from_app(const AppHandle& app) {
  auto pool = db::drevan_pool(app);
  if (!pool) return std::unexpected(pool.error());
  return open(std::move(*pool));
}

base::Result<MemoryProfileStore> MemoryProfileStore::open(std::shared_ptr<db::SqlitePool> pool) {
  auto connection = lease(*pool, "ensure memory profile schema");
  if (!connection) return std::unexpected(connection.error());
  if (auto schema = db::run_schema(**connection, kSchema); !schema) {
    return base::fail("ensure memory profile schema", schema.error());
  }
  if (auto migrated = migration::migrate_legacy_memory(**connection); !migrated) {
    return std::unexpected(migrated.error());
  }
  const std::string now = now_rfc3339();
  auto seeded = (*connection)->run(
      "INSERT INTO memory_profile_settings (id, enabled, learning_enabled, polish_enabled, created_at, updated_at) "
      "VALUES ('default', 1, 1, 1, ?, ?) ON CONFLICT(id) DO NOTHING",
      now, now);
  if (!seeded) return base::fail("seed memory profile settings", seeded.error());
  return MemoryProfileStore(std::move(pool));
}

base::Result<MemoryProfileSettings> MemoryProfileStore::load_settings() const {
  auto connection = lease(*pool_, "load memory profile settings");
  if (!connection) return std::unexpected(connection.error());
  return settings_on(**connection);
}

base::Result<std::vector<MemoryProfileItem>> MemoryProfileStore::list_items() const {
  auto connection = lease(*pool_, "list memory profile items");
  if (!connection) return std::unexpected(connection.error());
  return list_on(**connection);
}

base::Result<MemoryProfile> MemoryProfileStore::load_profile() const {
  auto connection = lease(*pool_, "load memory profile settings");
  if (!connection) return std::unexpected(connection.error());
  auto settings = settings_on(**connection);
  if (!settings) return std::unexpected(settings.error());
  auto items = list_on(**connection);
  if (!items) return std::unexpected(items.error());
  return MemoryProfile{std::move(*settings), std::move(*items)};
}

void report_damaged_rows(std::string_view reader, const std::vector<std::string>& damaged) {
  static constexpr base::log::Target kLog{"app_lib::memory_profile"};
  static std::mutex mu;
  static std::set<std::string, std::less<>> reported;
  if (damaged.empty()) return;
  std::size_t fresh = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& message : damaged) {
      // Bounded: past it a damage is reported again rather than remembered.
      if (reported.size() >= 256) reported.clear();
      fresh += reported.insert(message).second ? 1 : 0;
    }
  }
  if (fresh == 0) return;
  kLog.warn("[MemoryProfile] {} memory profile item(s) do not read and are left out ({}); the first: {}", damaged.size(),
            reader, damaged.front());
}

base::Result<MemoryProfile> MemoryProfileStore::load_reading_past_damage(std::string_view reader) const {
  std::vector<std::string> damaged;
  auto profile = load_readable_profile(damaged);
  if (profile) report_damaged_rows(reader, damaged);
  return profile;
}

base::Result<MemoryProfile> MemoryProfileStore::load_readable_profile(std::vector<std::string>& damaged) const {
  auto connection = lease(*pool_, "load memory profile settings");
  if (!connection) return std::unexpected(connection.error());
  auto settings = settings_on(**connection);
  if (!settings) return std::unexpected(settings.error());
  auto items = list_on(**connection, &damaged);
  if (!items) return std::unexpected(items.error());
  return MemoryProfile{std::move(*settings), std::move(*items)};
}

base::Result<MemoryProfileSettings> MemoryProfileStore::update_settings(const MemoryProfileSettingsPatch& patch) const {
  auto connection = lease(*pool_, "load memory profile settings");
  if (!connection) return std::unexpected(connection.error());
  // Read and write under the writer lock: a patch that runs at the same time waits, and
  // neither undoes the other's switches.
  auto transaction = base::sqlite::Transaction::begin(**connection, base::sqlite::Transaction::Mode::immediate);
  if (!transaction) return base::fail("update memory profile settings", transaction.error());
  auto current = settings_on(**connection);
  if (!current) return std::unexpected(current.error());
  MemoryProfileSettings next{patch.enabled.value_or(current->enabled),
                             patch.learning_enabled.value_or(current->learning_enabled),
                             patch.polish_enabled.value_or(current->polish_enabled), now_rfc3339()};
  auto updated = (*connection)->run(
      "UPDATE memory_profile_settings SET enabled = ?, learning_enabled = ?, polish_enabled = ?, updated_at = ? "
      "WHERE id = ?",
      next.enabled, next.learning_enabled, next.polish_enabled, next.updated_at, std::string_view("default"));
  if (!updated) return base::fail("update memory profile settings", updated.error());
  if (auto committed = transaction->commit(); !committed) {
    return base::fail("update memory profile settings", committed.error());
  }
  return next;
}

base::Status MemoryProfileStore::clear_items() const {
  auto connection = lease(*pool_, "clear memory profile items");
  if (!connection) return std::unexpected(connection.error());
  auto cleared = (*connection)->run("DELETE FROM memory_profile_items");
  if (!cleared) return base::fail("clear memory profile items", cleared.error());
  return {};
}

base::Result<std::vector<MemoryProfileItem>> MemoryProfileStore::apply_mutations(
    const MemoryMutationSource& source, std::span<const ValidatedMemoryMutation> mutations) const {
  if (base::text::is_blank(source.id)) return base::fail("memory mutation source id is empty");
  auto connection = lease(*pool_, "begin memory profile transaction");
  if (!connection) return std::unexpected(connection.error());
  // Immediate: the writer lock is taken at the start, so a concurrent batch waits for
  // it rather than failing when its read snapshot goes stale.
  auto transaction = base::sqlite::Transaction::begin(**connection, base::sqlite::Transaction::Mode::immediate);
  if (!transaction) return base::fail("begin memory profile transaction", transaction.error());
  for (const auto& mutation : mutations) {
    if (auto applied = apply_one(**connection, source, mutation); !applied) return std::unexpected(applied.error());
  }
  auto count = (*connection)->query_optional("SELECT COUNT(1) FROM memory_profile_items",
                                             [](const Statement& s) { return s.column_int64(0); });
  if (!count) return base::fail("count memory profile items", count.error());
  const std::int64_t rows = count->value_or(0);
  if (rows > static_cast<std::int64_t>(kMaxItems)) {
    return base::fail("memory profile item limit exceeded: " + std::to_string(rows) + "/" + std::to_string(kMaxItems));
  }
  // Read before the commit: once committed, the call reports success. A damaged row of
  // its own is read past, as everywhere learning reads.
  std::vector<std::string> damaged;
  auto listed = list_on(**connection, &damaged);
  if (!listed) return std::unexpected(listed.error());
  report_damaged_rows("listing after a change", damaged);
  if (auto committed = transaction->commit(); !committed) {
    return base::fail("commit memory profile transaction", committed.error());
  }
  return listed;
}

}  // namespace app_lib::memory_profile::store
