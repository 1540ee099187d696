// The vocabulary and feedback tables: schema, legacy import, upsert, loading, listing.
#include "app_lib/voice_personalization/store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app_lib/settings_store.h"
#include "app_lib/voice_personalization/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace app_lib::voice_personalization {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;

constexpr base::log::Target kVoicePersonalizationStoreLog{"app_lib::voice_personalization"};

constexpr std::string_view kCreateTerms = R"sql(CREATE TABLE IF NOT EXISTS voice_vocabulary_terms (
  id TEXT PRIMARY KEY,
  phrase TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  boost REAL,
  pinned INTEGER NOT NULL DEFAULT 0,
  usage_count INTEGER NOT NULL DEFAULT 0,
  last_used_at TEXT,
  rank_score REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql";

constexpr std::string_view kCreateTermsIndex =
    "CREATE INDEX IF NOT EXISTS idx_voice_vocabulary_enabled "
    "ON voice_vocabulary_terms(enabled, pinned, rank_score, usage_count, sort_order)";

constexpr std::string_view kCreateFeedback = R"sql(CREATE TABLE IF NOT EXISTS voice_memory_feedback_events (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  source_window TEXT NOT NULL,
  feedback_kind TEXT NOT NULL,
  original_text TEXT NOT NULL DEFAULT '',
  final_text TEXT NOT NULL DEFAULT '',
  provider TEXT,
  model TEXT,
  polish_template_id TEXT,
  polish_template_name TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  correction_summary TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  processed_at TEXT,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql";

constexpr std::string_view kCreateFeedbackIndex =
    "CREATE INDEX IF NOT EXISTS idx_voice_memory_feedback_status "
    "ON voice_memory_feedback_events(status, created_at)";

constexpr std::string_view kUpsert =
    "INSERT INTO voice_vocabulary_terms (id, phrase, enabled, boost, pinned, usage_count, last_used_at, "
    "rank_score, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET phrase = excluded.phrase, enabled = excluded.enabled, boost = excluded.boost, "
    "pinned = excluded.pinned, usage_count = excluded.usage_count, last_used_at = excluded.last_used_at, "
    "rank_score = excluded.rank_score, sort_order = excluded.sort_order, updated_at = excluded.updated_at";

constexpr std::string_view kLoad =
    "SELECT id, phrase, enabled, boost, pinned, usage_count, last_used_at, rank_score, sort_order "
    "FROM voice_vocabulary_terms "
    "ORDER BY enabled DESC, pinned DESC, rank_score DESC, usage_count DESC, sort_order ASC, phrase ASC";

constexpr std::string_view kFeedback =
    "SELECT id, session_id, source_window, feedback_kind, original_text, final_text, provider, model, "
    "polish_template_id, polish_template_name, correction_summary, status, error, created_at, processed_at "
    "FROM voice_memory_feedback_events WHERE feedback_kind = 'confirm' AND trim(original_text) <> '' "
    "ORDER BY created_at DESC, id DESC";

[[nodiscard]] base::Result<db::SqlitePool::Lease> lease(db::SqlitePool& pool, std::string_view step) {
  auto leased = pool.acquire();
  if (!leased) return base::fail(step, leased.error());
  return std::move(*leased);
}

[[nodiscard]] base::Status execute(Connection& connection, std::string_view sql, std::string_view step) {
  if (auto done = connection.execute(sql); !done) return base::fail(step, done.error());
  return {};
}

[[nodiscard]] std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

[[nodiscard]] base::Result<std::optional<std::string>> optional_text(const Statement& row, int column) {
  auto null = row.column_is_null(column);
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto text = row.column_text(column);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Nothing when any column does not read as its type.
[[nodiscard]] std::optional<VoiceDictionaryEntry> entry_from_row(const Statement& row) {
  VoiceDictionaryEntry entry;
  auto id = row.column_text(0);
  auto phrase = row.column_text(1);
  auto enabled = row.column_int64(2);
  auto pinned = row.column_int64(4);
  auto usage = row.column_int64(5);
  auto last_used = optional_text(row, 6);
  auto rank = row.column_double(7);
  auto order = row.column_int64(8);
  if (!id || !phrase || !enabled || !pinned || !usage || !last_used || !rank || !order) return std::nullopt;
  auto boost_null = row.column_is_null(3);
  if (!boost_null) return std::nullopt;
  if (!*boost_null) {
    auto boost = row.column_double(3);
    if (!boost) return std::nullopt;
    entry.boost = static_cast<float>(*boost);
  }
  entry.id = std::move(*id);
  entry.phrase = std::move(*phrase);
  entry.enabled = *enabled != 0;
  entry.pinned = *pinned != 0;
  entry.usage_count = clamp_i32(*usage);
  entry.last_used_at = std::move(*last_used);
  entry.rank_score = *rank;
  entry.sort_order = clamp_i32(*order);
  return entry;
}

[[nodiscard]] std::optional<VoiceMemoryFeedbackEvent> event_from_row(const Statement& row) {
  VoiceMemoryFeedbackEvent event;
  struct Required {
    int column;
    std::string VoiceMemoryFeedbackEvent::*member;
  };
  struct Optional {
    int column;
    std::optional<std::string> VoiceMemoryFeedbackEvent::*member;
  };
  using E = VoiceMemoryFeedbackEvent;
  static constexpr Required kRequired[] = {{0, &E::id},          {2, &E::source_window}, {3, &E::feedback_kind},
                                           {4, &E::original_text}, {5, &E::final_text},  {11, &E::status},
                                           {13, &E::created_at}};
  static constexpr Optional kOptional[] = {{1, &E::session_id},          {6, &E::provider},
                                           {7, &E::model},               {8, &E::polish_template_id},
                                           {9, &E::polish_template_name}, {10, &E::correction_summary},
                                           {12, &E::error},              {14, &E::processed_at}};
  for (const auto& c : kRequired) {
    auto text = row.column_text(c.column);
    if (!text) return std::nullopt;
    event.*c.member = std::move(*text);
  }
  for (const auto& c : kOptional) {
    auto text = optional_text(row, c.column);
    if (!text) return std::nullopt;
    event.*c.member = std::move(*text);
  }
  return event;
}

// The legacy entries as vocabulary rows: phrases normalised (blank ones skipped, their
// positions still counted), blank ids replaced by new UUIDs.
[[nodiscard]] std::vector<VoiceDictionaryEntry> entries_from_legacy(const LegacyVoiceDictionaryConfig& legacy) {
  std::vector<VoiceDictionaryEntry> out;
  for (std::size_t i = 0; i < legacy.entries.size(); ++i) {
    const auto& old = legacy.entries[i];
    std::string phrase = normalize_text(old.phrase);
    if (phrase.empty()) continue;
    VoiceDictionaryEntry entry;
    entry.id = base::text::is_blank(old.id) ? base::Uuid::new_v4().to_string() : old.id;
    entry.phrase = std::move(phrase);
    entry.enabled = old.enabled;
    entry.boost = old.boost;
    entry.sort_order = clamp_i32(static_cast<std::int64_t>(i));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string now_rfc3339() {
  return base::time::format_rfc3339(std::chrono::system_clock::now(), base::time::SecondsFormat::auto_si,
                                    base::time::UtcMark::offset);
}

namespace {

[[nodiscard]] base::Status ensure_feedback_column(Connection& connection, std::string_view column,
                                                  std::string_view type) {
  auto found = connection.query_optional(
      "SELECT 1 FROM pragma_table_info('voice_memory_feedback_events') WHERE name = ? LIMIT 1",
      [](const Statement&) -> base::Result<bool> { return true; }, column);
  if (!found) return base::fail("inspect voice_memory_feedback_events columns", found.error());
  if (found->has_value()) return {};
  const std::string alter =
      "ALTER TABLE voice_memory_feedback_events ADD COLUMN " + std::string(column) + " " + std::string(type);
  if (auto added = connection.execute(alter); !added) {
    return base::fail("add voice_memory_feedback_events." + std::string(column), added.error());
  }
  return {};
}

}  // namespace

base::Status ensure_voice_memory_feedback_column(db::SqlitePool& pool, std::string_view column,
                                                 std::string_view type) {
  auto connection = lease(pool, "inspect voice_memory_feedback_events columns");
  if (!connection) return std::unexpected(connection.error());
  return ensure_feedback_column(**connection, column, type);
}

base::Status ensure_schema(db::SqlitePool& pool) {
  auto connection = lease(pool, "ensure voice_vocabulary_terms");
  if (!connection) return std::unexpected(connection.error());
  Connection& c = **connection;
  return db::with_schema_transaction(c, "ensure voice vocabulary schema", [&]() -> base::Status {
    if (auto s = execute(c, kCreateTerms, "ensure voice_vocabulary_terms"); !s) return s;
    if (auto s = execute(c, kCreateTermsIndex, "ensure vocabulary index"); !s) return s;
    if (auto s = execute(c, kCreateFeedback, "ensure voice_memory_feedback_events"); !s) return s;
    for (const std::string_view column : {"polish_template_id", "polish_template_name", "correction_summary"}) {
      if (auto s = ensure_feedback_column(c, column, "TEXT"); !s) return s;
    }
    return execute(c, kCreateFeedbackIndex, "ensure feedback index");
  });
}

base::Result<std::shared_ptr<VoicePersonalizationStore>> VoicePersonalizationStore::open(const AppHandle& app) {
  auto pool = db::drevan_pool(app);
  if (!pool) return std::unexpected(pool.error());
  return open_pool(std::move(*pool));
}

base::Result<std::shared_ptr<VoicePersonalizationStore>> VoicePersonalizationStore::open_pool(
    std::shared_ptr<db::SqlitePool> pool) {
  if (auto schema = ensure_schema(*pool); !schema) return std::unexpected(schema.error());
  return std::make_shared<VoicePersonalizationStore>(Token{}, std::move(pool));
}

base::Result<std::size_t> VoicePersonalizationStore::import_legacy_data(const AppHandle& app) const {
  const auto legacy = settings_store::load_config_value<LegacyVoiceDictionaryConfig>(app, kLegacyDictionaryKey);
  std::int64_t rows = 0;
  {
    auto connection = lease(*pool_, "count existing vocabulary rows");
    if (!connection) return std::unexpected(connection.error());
    auto count = (*connection)->query_optional("SELECT COUNT(1) FROM voice_vocabulary_terms",
                                               [](const Statement& s) { return s.column_int64(0); });
    if (!count) return base::fail("count existing vocabulary rows", count.error());
    rows = count->value_or(0);
  }
  if (rows != 0) return std::size_t{0};
  std::vector<VoiceDictionaryEntry> entries;
  if (legacy) entries = entries_from_legacy(*legacy);
  if (entries.empty()) {
    kVoicePersonalizationStoreLog.info("[VoicePersonalization] No legacy vocabulary found; using sqlite vocabulary seed");
    return std::size_t{0};
  }
  if (auto saved = upsert_vocabulary(entries); !saved) return std::unexpected(saved.error());
  kVoicePersonalizationStoreLog.info("[VoicePersonalization] Imported legacy vocabulary rows={}", entries.size());
  return entries.size();
}

base::Status VoicePersonalizationStore::upsert_vocabulary(std::span<const VoiceDictionaryEntry> entries) const {
  auto connection = lease(*pool_, "begin vocabulary upsert tx");
  if (!connection) return std::unexpected(connection.error());
  // Immediate: the writer lock is taken at the start, so a concurrent save waits for it
  // rather than failing when its read snapshot goes stale.
  auto transaction = base::sqlite::Transaction::begin(**connection, base::sqlite::Transaction::Mode::immediate);
  if (!transaction) return base::fail("begin vocabulary upsert tx", transaction.error());
  auto statement = (*connection)->prepare(kUpsert);
  if (!statement) return base::fail("upsert vocabulary entry", statement.error());
  for (const auto& entry : entries) {
    const std::string now = now_rfc3339();
    statement->reset();
    const std::optional<double> boost = entry.boost ? std::optional<double>(*entry.boost) : std::nullopt;
    if (auto bound = statement->bind_all(entry.id, entry.phrase, entry.enabled, boost, entry.pinned,
                                         entry.usage_count, entry.last_used_at, entry.rank_score, entry.sort_order,
                                         now, now);
        !bound) {
      return base::fail("upsert vocabulary entry", bound.error());
    }
    if (auto stepped = statement->step(); !stepped) return base::fail("upsert vocabulary entry", stepped.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return base::fail("commit vocabulary upsert tx", committed.error());
  }
  return {};
}

base::Result<VoiceDictionaryConfig> VoicePersonalizationStore::load_dictionary_config() const {
  auto connection = lease(*pool_, "load voice vocabulary rows");
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->prepare(kLoad);
  if (!statement) return std::unexpected(statement.error());
  VoiceDictionaryConfig config;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped == base::sqlite::StepResult::done) break;
    if (auto entry = entry_from_row(*statement)) config.entries.push_back(std::move(*entry));
  }
  return config;
}

base::Result<std::vector<VoiceMemoryFeedbackEvent>> VoicePersonalizationStore::load_feedback_events() const {
  auto connection = lease(*pool_, "load voice memory feedback events");
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->prepare(kFeedback);
  if (!statement) return base::fail("load voice memory feedback events", statement.error());
  std::vector<VoiceMemoryFeedbackEvent> events;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return base::fail("load voice memory feedback events", stepped.error());
    if (*stepped == base::sqlite::StepResult::done) break;
    if (auto event = event_from_row(*statement)) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace app_lib::voice_personalization
