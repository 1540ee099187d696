// The vocabulary and polish-feedback tables of drevan.db over the shared connection
// pool: schema, the one-time import of the settings-file vocabulary into an empty table,
// the transactional save, the loading of the live vocabulary and the feedback listing.
// Every call blocks (SQLite I/O, up to the pool's wait for a connection): async callers
// run it on the runtime's blocking pool, as VoicePersonalizationRuntime does.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/db.h"
#include "app_lib/voice_personalization/types.h"
#include "base/error.h"

namespace app_lib::voice_personalization {

// A shared handle on the pool whose schema has been ensured. Thread-safe; keeps no cache.
class VoicePersonalizationStore {
 public:
  // drevan_pool (its error texts unchanged), then ensure_schema.
  [[nodiscard]] static base::Result<std::shared_ptr<VoicePersonalizationStore>> open(const AppHandle& app);
  // ensure_schema on `pool`, then the store.
  [[nodiscard]] static base::Result<std::shared_ptr<VoicePersonalizationStore>> open_pool(
      std::shared_ptr<db::SqlitePool> pool);

  // Imports the "voice_dictionary" settings value into an empty vocabulary table and
  // returns the rows written: nothing when the table holds a row or no usable legacy
  // entry exists. The settings value is never changed. Errors: "count existing
  // vocabulary rows: ...", or the upsert's.
  [[nodiscard]] base::Result<std::size_t> import_legacy_data(const AppHandle& app) const;
  // Inserts or updates every entry by id in one transaction; created_at of an existing
  // row stays. Rows not in `entries` are untouched. On any error nothing of the call
  // stays. Errors: "begin vocabulary upsert tx: ...", "upsert vocabulary entry: ...",
  // "commit vocabulary upsert tx: ...".
  [[nodiscard]] base::Status upsert_vocabulary(std::span<const VoiceDictionaryEntry> entries) const;
  // Every row: enabled first, pinned first, rank score, usage (both higher first), sort
  // order, phrase. Counts and orders beyond the 32-bit range are clamped; a row with a
  // column that does not read as its type is skipped. Error: the query's text.
  [[nodiscard]] base::Result<VoiceDictionaryConfig> load_dictionary_config() const;
  // The "confirm" events with a non-blank original text, newest first (then id
  // descending); unreadable rows skipped. Error: "load voice memory feedback events: ...".
  [[nodiscard]] base::Result<std::vector<VoiceMemoryFeedbackEvent>> load_feedback_events() const;

  [[nodiscard]] const std::shared_ptr<db::SqlitePool>& pool() const noexcept { return pool_; }

  struct Token {};
  VoicePersonalizationStore(Token, std::shared_ptr<db::SqlitePool> pool) : pool_(std::move(pool)) {}

 private:
  std::shared_ptr<db::SqlitePool> pool_;
};

// Creates both tables and their indexes, and adds the feedback columns older databases
// lack. Stops at the first failing step: "ensure voice_vocabulary_terms: ", "ensure
// vocabulary index: ", "ensure voice_memory_feedback_events: ", a column's error,
// "ensure feedback index: " (each followed by the cause).
[[nodiscard]] base::Status ensure_schema(db::SqlitePool& pool);
// Adds `column` of `type` to voice_memory_feedback_events unless it exists. Errors:
// "inspect voice_memory_feedback_events columns: ...", "add
// voice_memory_feedback_events.<column>: ...". `column` and `type` are this module's own
// constants, never outside input.
[[nodiscard]] base::Status ensure_voice_memory_feedback_column(db::SqlitePool& pool, std::string_view column,
                                                               std::string_view type);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string now_rfc3339();

}  // namespace app_lib::voice_personalization
